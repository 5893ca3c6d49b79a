#pragma once
// Test kit for graph blocks and model families.
//
//   ModelWriter w(seed);                       // small GGUF files through ggml's own writer
//   w.set_str("general.architecture", "cohere");
//   w.add("enc.blocks.0.ff1.up.weight", {d, 4 * d});       // random uniform weights
//   w.add_values("in.x", {d, T, 1}, xs);                    // inputs travel in the file too
//   w.write(path);
//   CpuModel m;  m.open(path);                 // loads every tensor onto the CPU back end
//   auto got = compute([&](ggml_context* ctx, ggml_cgraph*) { return block(ctx, m.tensor("in.x"), ...); });
//   ASSERT_TRUE(run_reference({path, ...}));   // tests/vocrin/kit/reference.py, one torch process
//   EXPECT_TRUE(all_close(got, read_reference(path), kF32Tolerance));
//
// The file names the torch computation with the key "kit.block"; its weights and inputs are the
// tensors of the file (torch sees them with the dimension list reversed). A family adds its
// reference as tests/vocrin/kit/ref_<family>.py with functions decorated @reference("<name>").
//
// A whole tiny model of a family comes from its weight table (support/tiny_model.h): the family's
// keys by hand, then tivok::test::write_tensors(w, <family>::weight_table().list(widths), options).
#include <ggml-backend.h>
#include <ggml.h>
#include <gguf.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <vector>

namespace vocrin_kit {

// Writes a GGUF file of random or given tensors and keys.
class ModelWriter {
 public:
  explicit ModelWriter(uint32_t seed = 1);
  ~ModelWriter();
  ModelWriter(const ModelWriter&) = delete;
  ModelWriter& operator=(const ModelWriter&) = delete;

  // Uniform values in [-scale, scale]; F32, F16 or a quantized type (rows of whole blocks).
  void add(const std::string& name, const std::vector<int64_t>& ne, float scale = 0.5f,
           ggml_type type = GGML_TYPE_F32);
  void add_values(const std::string& name, const std::vector<int64_t>& ne, const std::vector<float>& values,
                  ggml_type type = GGML_TYPE_F32);
  void add_i32(const std::string& name, const std::vector<int64_t>& ne, const std::vector<int32_t>& values);
  std::vector<float> random(size_t n, float scale = 0.5f);

  void set_str(const char* key, const std::string& v) { gguf_set_val_str(gguf_, key, v.c_str()); }
  void set_u32(const char* key, uint32_t v) { gguf_set_val_u32(gguf_, key, v); }
  void set_i32(const char* key, int32_t v) { gguf_set_val_i32(gguf_, key, v); }
  void set_f32(const char* key, float v) { gguf_set_val_f32(gguf_, key, v); }
  void set_bool(const char* key, bool v) { gguf_set_val_bool(gguf_, key, v); }
  gguf_context* gguf() { return gguf_; }
  uint32_t seed() const { return seed_; }

  bool write(const std::string& path);

 private:
  ggml_tensor* make(const std::string& name, const std::vector<int64_t>& ne, ggml_type type);
  uint32_t seed_;
  std::mt19937 rng_;
  gguf_context* gguf_;
  std::vector<ggml_context*> ctxs_;
};

// A GGUF file's tensors in one CPU buffer, filled by vocrin::load_tensor_data.
class CpuModel {
 public:
  CpuModel() = default;
  ~CpuModel();
  CpuModel(const CpuModel&) = delete;
  CpuModel& operator=(const CpuModel&) = delete;
  bool open(const std::string& path);
  ggml_tensor* tensor(const std::string& name) const;  // null when absent
  gguf_context* gguf() const { return gguf_; }
  ggml_context* context() const { return ctx_; }
  // From now on the tensors count as a model's weights (the buffer's usage), as a loaded model's do.
  void mark_as_weights();
  ggml_backend_buffer_t buffer() const { return buffer_; }

 private:
  gguf_context* gguf_ = nullptr;
  ggml_context* ctx_ = nullptr;
  ggml_backend_buffer_t buffer_ = nullptr;
};

// Builds a graph with `build` (returning the output, or null), computes it on the CPU and returns
// the output as floats; empty when the build returned null. `setup` may fill input tensors after
// allocation.
std::vector<float> compute(const std::function<ggml_tensor*(ggml_context*, ggml_cgraph*)>& build,
                           const std::function<void()>& setup = {}, int threads = 2);

// Runs the torch reference once for all the cases; each gets `<case>.ref`.
::testing::AssertionResult run_reference(const std::vector<std::string>& cases);
std::vector<float> read_reference(const std::string& case_path);
// A file of raw float32 values (a tensor dump, a reference).
std::vector<float> read_f32(const std::string& path);
// The index of the largest value (the first of equal ones).
int32_t argmax(const std::vector<float>& v);

// |got - want| <= atol + rtol * |want| for every element, and the same element count.
struct Tolerance {
  double atol;
  double rtol;
};
constexpr Tolerance kF32Tolerance{2e-4, 1e-3};  // F32 weights; accumulation order differs
constexpr Tolerance kF16Tolerance{2e-2, 2e-2};  // F16 weights: activations rounded to half precision
// Q8_0 weights multiplied as the stock Q8_0 product multiplies them: activations rounded to 8 bits
// per block of 32 values
constexpr Tolerance kQ8Tolerance{1e-2, 1e-2};
::testing::AssertionResult all_close(const std::vector<float>& got, const std::vector<float>& want, Tolerance tol);

// A file name under the test temporary directory.
std::string temp_file(const std::string& name);

}  // namespace vocrin_kit
