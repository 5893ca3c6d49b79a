#pragma once
// Tiny models of any family from its weight table: every tensor of the table with its shape, its
// values seeded by its name (a tensor added to a table leaves the others as they were), and
// per-tensor overrides for scripted values.
//
//   const auto tensors = vocrin::whisper::weight_table().list(vocrin::whisper::table_widths(hp));
//   tivok::test::TinyModel m;
//   m.seed = 7;
//   m.scale["dec.token_embd.weight"] = 1.0f;
//   m.values["dec.final_norm.weight"] = [](const auto&, std::vector<float> v) { ...; return v; };
//   tivok::test::write_tensors(writer, tensors, m);
#include <ggml.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "core/names.h"
#include "kit/kit.h"

namespace tivok::test {

struct TinyModel {
  uint32_t seed = 7;
  ggml_type matrix_type = GGML_TYPE_F32;  // projections and embeddings
  ggml_type conv_type = GGML_TYPE_F32;    // convolution kernels
  // By tensor name: the range of its seeded values in place of the default (norm weights: 1 +/- it).
  std::map<std::string, float> scale;
  // By tensor name: the values written, made from the seeded ones.
  std::map<std::string, std::function<std::vector<float>(const vocrin::TableTensor&, std::vector<float>)>> values;
  // Tensors left out of the file.
  std::set<std::string> leave_out;
  // By tensor name: the element type written in place of its kind's.
  std::map<std::string, ggml_type> types;
};

// n uniform values in [-scale, scale] from a generator that starts from `name` and `seed` alone.
inline std::vector<float> seeded_values(const std::string& name, size_t n, float scale, uint32_t seed) {
  uint64_t h = 1469598103934665603ull;  // FNV-1a
  for (unsigned char c : name) h = (h ^ c) * 1099511628211ull;
  std::seed_seq seq{uint32_t(h), uint32_t(h >> 32), seed};
  std::mt19937 rng(seq);
  std::uniform_real_distribution<float> dist(-scale, scale);
  std::vector<float> v(n);
  for (float& x : v) x = dist(rng);
  return v;
}

// A norm's weight: a vector named "...norm....weight".
inline bool is_norm_weight(const vocrin::TableTensor& t) {
  const std::string& n = t.name;
  return t.kind == vocrin::TensorKind::vector && n.find("norm") != std::string::npos && n.size() > 7 &&
         n.compare(n.size() - 7, 7, ".weight") == 0;
}

// The default range: 0.2 about 1 for norm weights, 0.1 for other vectors, 1 / sqrt(fan-in) for
// matrices [in, out] and kernels [k, in, out].
inline float default_scale(const vocrin::TableTensor& t) {
  if (t.kind == vocrin::TensorKind::vector) return is_norm_weight(t) ? 0.2f : 0.1f;
  double fan_in = t.ne.empty() ? 1.0 : double(t.ne[0]);
  if (t.kind == vocrin::TensorKind::conv && t.ne.size() > 1) fan_in *= double(t.ne[1]);
  return float(1.0 / std::sqrt(fan_in > 0 ? fan_in : 1.0));
}

inline size_t element_count(const vocrin::TableTensor& t) {
  size_t n = 1;
  for (int64_t d : t.ne) n *= size_t(d);
  return n;
}

// The seeded values of `t` (norm weights about 1), before the overrides of `m.values`.
inline std::vector<float> seeded_tensor(const vocrin::TableTensor& t, const TinyModel& m) {
  const auto s = m.scale.find(t.name);
  const float scale = s != m.scale.end() ? s->second : default_scale(t);
  std::vector<float> v = seeded_values(t.name, element_count(t), scale, m.seed);
  if (is_norm_weight(t))
    for (float& x : v) x += 1.0f;
  return v;
}

// The element type `t` is written in.
inline ggml_type tensor_type(const vocrin::TableTensor& t, const TinyModel& m) {
  if (const auto it = m.types.find(t.name); it != m.types.end()) return it->second;
  switch (t.kind) {
    case vocrin::TensorKind::vector: return GGML_TYPE_F32;
    case vocrin::TensorKind::conv: return m.conv_type;
    case vocrin::TensorKind::matrix: break;
  }
  // a matrix whose rows are not whole blocks of the matrix type (a narrow bypass) stays F32
  const int64_t block = ggml_blck_size(m.matrix_type);
  if (block > 1 && !t.ne.empty() && t.ne[0] % block != 0) return GGML_TYPE_F32;
  return m.matrix_type;
}

// Writes every tensor of `tensors` (a family's table with a model's widths) into `w`.
inline void write_tensors(vocrin_kit::ModelWriter& w, const std::vector<vocrin::TableTensor>& tensors,
                          const TinyModel& m) {
  for (const vocrin::TableTensor& t : tensors) {
    if (m.leave_out.count(t.name) != 0) continue;
    std::vector<float> v = seeded_tensor(t, m);
    if (const auto o = m.values.find(t.name); o != m.values.end()) v = o->second(t, std::move(v));
    w.add_values(t.name, t.ne, v, tensor_type(t, m));
  }
}

// The entry of `name` in `tensors`, null when absent.
inline const vocrin::TableTensor* find_tensor(const std::vector<vocrin::TableTensor>& tensors,
                                              const std::string& name) {
  for (const vocrin::TableTensor& t : tensors)
    if (t.name == name) return &t;
  return nullptr;
}

}  // namespace tivok::test
