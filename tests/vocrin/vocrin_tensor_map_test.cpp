// Weights placed on the CPU back end come from a private mapping of the model file: the tensors
// hold the file's values at addresses inside the file's mapping, a write to a weight never reaches
// the file, and freeing the buffer removes the mapping.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "core/backend_select.h"
#include "core/tensor_load.h"
#include "kit/kit.h"

namespace {

// The /proc/self/maps line of the mapping holding `addr`, or "".
std::string mapping_of(const void* addr) {
  std::ifstream maps("/proc/self/maps");
  std::string line;
  const auto a = reinterpret_cast<uintptr_t>(addr);
  while (std::getline(maps, line)) {
    uintptr_t lo = 0, hi = 0;
    if (std::sscanf(line.c_str(), "%lx-%lx", &lo, &hi) == 2 && a >= lo && a < hi) return line;
  }
  return "";
}

TEST(VocrinTensorMap, CpuWeightsAreAPrivateMappingOfTheFile) {
  const std::string path = vocrin_kit::temp_file("mapped.gguf");
  vocrin_kit::ModelWriter w(3);
  const std::vector<float> a = w.random(64 * 3), b = w.random(40);
  w.add_values("w.a", {64, 3}, a);
  w.add_values("w.b", {40}, b, GGML_TYPE_F16);
  ASSERT_TRUE(w.write(path));

  ggml_context* ctx = nullptr;
  gguf_init_params ip{true, &ctx};
  gguf_context* gguf = gguf_init_from_file(path.c_str(), ip);
  ASSERT_NE(gguf, nullptr);
  ggml_backend_t cpu = ggml_backend_init_by_type(GGML_BACKEND_DEVICE_TYPE_CPU, nullptr);
  ASSERT_NE(cpu, nullptr);
  ggml_backend_buffer_t buf = nullptr;
  ASSERT_EQ(vocrin::place_tensor_data(path.c_str(), gguf, ctx, cpu, "test", &buf), VOCRIN_STATUS_OK);
  ASSERT_NE(buf, nullptr);
  EXPECT_EQ(ggml_backend_buffer_get_usage(buf), GGML_BACKEND_BUFFER_USAGE_WEIGHTS);

  ggml_tensor* ta = ggml_get_tensor(ctx, "w.a");
  ggml_tensor* tb = ggml_get_tensor(ctx, "w.b");
  std::vector<float> got(a.size());
  ggml_backend_tensor_get(ta, got.data(), 0, got.size() * sizeof(float));
  EXPECT_EQ(got, a);
  std::vector<ggml_fp16_t> half(b.size());
  ggml_backend_tensor_get(tb, half.data(), 0, half.size() * sizeof(ggml_fp16_t));
  for (size_t i = 0; i < b.size(); ++i) EXPECT_NEAR(ggml_fp16_to_fp32(half[i]), b[i], 1e-3f) << i;
  for (ggml_tensor* t : {ta, tb}) {
    const std::string line = mapping_of(t->data);
    EXPECT_NE(line.find(path), std::string::npos) << t->name << ": " << line;
    EXPECT_NE(line.find(" rw-p "), std::string::npos) << "private, copy-on-write: " << line;
  }

  // A write lands in this process's copy only.
  const float poke = 1234.5f;
  ggml_backend_tensor_set(ta, &poke, 0, sizeof poke);
  std::ifstream file(path, std::ios::binary);
  file.seekg(std::streamoff(gguf_get_data_offset(gguf) + gguf_get_tensor_offset(gguf, gguf_find_tensor(gguf, "w.a"))));
  float on_disk = 0.0f;
  file.read(reinterpret_cast<char*>(&on_disk), sizeof on_disk);
  EXPECT_EQ(on_disk, a[0]);

  void* addr = ta->data;
  vocrin::contained_buffer_free(buf);
  EXPECT_EQ(mapping_of(addr).find(path), std::string::npos) << "the mapping outlived its buffer";
  vocrin::contained_backend_free(cpu);
  gguf_free(gguf);
  ggml_free(ctx);
}

}  // namespace
