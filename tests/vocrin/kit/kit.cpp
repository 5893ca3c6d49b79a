/*
 * Writes small GGUF files, loads them back onto the CPU back end, computes ggml graphs over their
 * tensors and compares the results with a torch reference run as a separate Python command.
 * ModelWriter holds every tensor's data in memory until it is destroyed, since the file is
 * produced only at write(). CpuModel reads a file into one buffer whose tensors a compute()
 * callback can use in its graph. run_reference() has to succeed before read_reference() finds the
 * .ref file of a case.
 */
#include "kit.h"

#include <ggml-alloc.h>
#include <ggml-cpu.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <unistd.h>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/tensor_load.h"
#include "ggml_ext/linear.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace vocrin_kit {

ModelWriter::ModelWriter(uint32_t seed) : seed_(seed), rng_(seed), gguf_(gguf_init_empty()) {}

ModelWriter::~ModelWriter() {
  gguf_free(gguf_);
  for (ggml_context* c : ctxs_) ggml_free(c);
}

// All draws come from the one generator, so the values depend on the seed and on the order of the
// calls: a new add() in the middle changes every random tensor after it.
std::vector<float> ModelWriter::random(size_t n, float scale) {
  std::uniform_real_distribution<float> dist(-scale, scale);
  std::vector<float> v(n);
  for (float& x : v) x = dist(rng_);
  return v;
}

ggml_tensor* ModelWriter::make(const std::string& name, const std::vector<int64_t>& ne, ggml_type type) {
  int64_t n = 1;
  for (int64_t d : ne) n *= d;
  // Four bytes per element hold F32 and I32 exactly and are more than F16 or the quantized types
  // need; {8, 32} gives 256 elements and 1024 bytes. The 64 extra bytes leave room for alignment.
  // no_alloc is false, so the data lives inside this context.
  ggml_init_params p{ggml_tensor_overhead() + static_cast<size_t>(n) * 4 + 64, nullptr, false};
  ggml_context* ctx = ggml_init(p);
  ctxs_.push_back(ctx);
  ggml_tensor* t = ggml_new_tensor(ctx, type, static_cast<int>(ne.size()), ne.data());
  ggml_set_name(t, name.c_str());
  // GGUF drops trailing 1 dimensions; the reference reads the full list from here.
  gguf_set_arr_data(gguf_, ("kit.ne." + name).c_str(), GGUF_TYPE_INT64, ne.data(), ne.size());
  return t;
}

void ModelWriter::add(const std::string& name, const std::vector<int64_t>& ne, float scale, ggml_type type) {
  int64_t n = 1;
  for (int64_t d : ne) n *= d;
  add_values(name, ne, random(static_cast<size_t>(n), scale), type);
}

// `values` must hold the product of `ne` in floats, whatever the stored type, as the conversion
// reads that many. For a quantized type ne[0] must be a multiple of its block size, since each row
// is quantized separately.
void ModelWriter::add_values(const std::string& name, const std::vector<int64_t>& ne, const std::vector<float>& values,
                             ggml_type type) {
  ggml_tensor* t = make(name, ne, type);
  if (type == GGML_TYPE_F16)
    ggml_fp32_to_fp16_row(values.data(), static_cast<ggml_fp16_t*>(t->data), ggml_nelements(t));
  else if (type == GGML_TYPE_BF16)
    ggml_fp32_to_bf16_row(values.data(), static_cast<ggml_bf16_t*>(t->data), ggml_nelements(t));
  else if (ggml_is_quantized(type))
    ggml_quantize_chunk(type, values.data(), t->data, 0, ggml_nrows(t), t->ne[0], nullptr);
  else
    std::memcpy(t->data, values.data(), ggml_nbytes(t));
  gguf_add_tensor(gguf_, t);
}

void ModelWriter::add_i32(const std::string& name, const std::vector<int64_t>& ne, const std::vector<int32_t>& values) {
  ggml_tensor* t = make(name, ne, GGML_TYPE_I32);
  std::memcpy(t->data, values.data(), ggml_nbytes(t));
  gguf_add_tensor(gguf_, t);
}

// The false asks for the tensor data as well as the metadata, so it is read from the contexts
// here.
bool ModelWriter::write(const std::string& path) { return gguf_write_to_file(gguf_, path.c_str(), false); }

CpuModel::~CpuModel() {
  // Takes the buffer as its handle, so it has to run before the buffer is freed.
  vocrin::ggml_ext::release_packed_weights(buffer_);
  if (buffer_ != nullptr) ggml_backend_buffer_free(buffer_);
  if (ctx_ != nullptr) ggml_free(ctx_);
  if (gguf_ != nullptr) gguf_free(gguf_);
}

bool CpuModel::open(const std::string& path) {
  gguf_init_params p{/*no_alloc=*/true, &ctx_};
  gguf_ = gguf_init_from_file(path.c_str(), p);
  if (gguf_ == nullptr) return false;
  buffer_ = ggml_backend_alloc_ctx_tensors_from_buft(ctx_, ggml_backend_cpu_buffer_type());
  // The allocator also returns null when there is nothing to allocate, so a file with keys and no
  // tensors still opens, with a null buffer. After a failed open the destructor frees whatever was
  // already made.
  if (buffer_ == nullptr && ggml_get_first_tensor(ctx_) != nullptr) return false;
  return vocrin::load_tensor_data(path.c_str(), gguf_, ctx_, "kit") == VOCRIN_STATUS_OK;
}

void CpuModel::mark_as_weights() {
  if (buffer_ != nullptr) ggml_backend_buffer_set_usage(buffer_, GGML_BACKEND_BUFFER_USAGE_WEIGHTS);
}

ggml_tensor* CpuModel::tensor(const std::string& name) const {
  return ctx_ != nullptr ? ggml_get_tensor(ctx_, name.c_str()) : nullptr;
}

std::vector<float> compute(const std::function<ggml_tensor*(ggml_context*, ggml_cgraph*)>& build,
                           const std::function<void()>& setup, int threads) {
  ggml_init_params p{ggml_tensor_overhead() * 4096 + ggml_graph_overhead_custom(4096, false), nullptr, true};
  ggml_context* ctx = ggml_init(p);
  ggml_cgraph* gf = ggml_new_graph_custom(ctx, 4096, false);
  std::vector<float> out;
  ggml_tensor* y = build(ctx, gf);
  if (y != nullptr) {
    // Marked as an output so that the graph allocator does not reuse its memory for a later node.
    ggml_set_output(y);
    ggml_build_forward_expand(gf, y);
    ggml_backend_t cpu = ggml_backend_cpu_init();
    ggml_backend_cpu_set_n_threads(cpu, threads);
    ggml_gallocr_t alloc = ggml_gallocr_new(ggml_backend_cpu_buffer_type());
    if (ggml_gallocr_alloc_graph(alloc, gf)) {
      // The context is no_alloc, so inputs created by `build` have memory only from this point. A
      // failed allocation or computation leaves `out` empty, which all_close() rejects.
      if (setup) setup();
      if (ggml_backend_graph_compute(cpu, gf) == GGML_STATUS_SUCCESS) {
        ggml_tensor* f = y;
        out.resize(static_cast<size_t>(ggml_nelements(f)));
        if (f->type == GGML_TYPE_F32 && ggml_is_contiguous(f)) ggml_backend_tensor_get(f, out.data(), 0, ggml_nbytes(f));
        else ADD_FAILURE() << "graph output is not contiguous F32";
      }
    }
    ggml_gallocr_free(alloc);
    ggml_backend_free(cpu);
  }
  ggml_free(ctx);
  return out;
}

::testing::AssertionResult run_reference(const std::vector<std::string>& cases) {
  std::string cmd = "/usr/bin/python3 " TIVOK_SOURCE_DIR "/tests/vocrin/kit/reference.py";
  for (const std::string& c : cases) cmd += " '" + c + "'";
  // stderr is merged into the output so that a Python traceback shows up in the failure message.
  const tivok::test::CommandOutput r = tivok::test::run_command(cmd + " 2>&1");
  if (r.exit_code != 0) return ::testing::AssertionFailure() << "reference failed (" << r.exit_code << "):\n" << r.output;
  return ::testing::AssertionSuccess();
}

// A file that cannot be opened gives an empty vector, and a tail shorter than four bytes is
// dropped.
std::vector<float> read_f32(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<float> v;
  float x;
  while (in.read(reinterpret_cast<char*>(&x), sizeof x)) v.push_back(x);
  return v;
}

std::vector<float> read_reference(const std::string& case_path) { return read_f32(case_path + ".ref"); }

// An empty vector gives 0, the same as a largest value in first place.
int32_t argmax(const std::vector<float>& v) { return int32_t(std::max_element(v.begin(), v.end()) - v.begin()); }

::testing::AssertionResult all_close(const std::vector<float>& got, const std::vector<float>& want, Tolerance tol) {
  if (got.size() != want.size())
    return ::testing::AssertionFailure() << "sizes differ: got " << got.size() << ", want " << want.size();
  if (got.empty()) return ::testing::AssertionFailure() << "nothing to compare";
  double worst = 0;
  size_t at = 0, bad = 0;
  for (size_t i = 0; i < got.size(); ++i) {
    const double err = std::fabs(double(got[i]) - double(want[i]));
    // Equal infinities need their own test because their difference is NaN, which fails every
    // comparison. Otherwise the bound grows with the wanted value: with kF32Tolerance and want 2.0
    // it is 2e-4 + 1e-3 * 2 = 2.2e-3.
    const bool ok = (std::isinf(want[i]) && got[i] == want[i]) || err <= tol.atol + tol.rtol * std::fabs(want[i]);
    if (!ok) ++bad;
    // The first bad element is recorded unconditionally, since a NaN error is never greater than
    // `worst` and would otherwise leave `at` pointing to element 0.
    if (!ok && (bad == 1 || err > worst)) {
      worst = err;
      at = i;
    }
  }
  if (bad == 0) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << bad << " of " << got.size() << " values off; worst at " << at << ": got "
                                       << got[at] << ", want " << want[at] << " (atol " << tol.atol << ", rtol "
                                       << tol.rtol << ")";
}

std::string temp_file(const std::string& name) { return tivok::test::temp_file(name); }

}  // namespace vocrin_kit
