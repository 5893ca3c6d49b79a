#pragma once
// Tiny random Moonshine models for tests, in GGUF.
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "core/backend_select.h"
#include "kit/family_keys.h"
#include "kit/kit.h"
#include "moonshine/moonshine.h"

namespace moonshine_test {

// How a tiny model ends its decode.
enum class Ending {
  random,      // as the random weights fall
  at_once,     // the end token wins every step (a last-layer bias along its row)
  never,       // the end token's row is zero, so some text token always beats it
  two_words,   // the start token leads to kWord1, that to kWord2, that to the end token
};

struct Geometry {
  int d = 72, heads = 2, enc_layers = 2, dec_layers = 2, enc_ffn = 128, dec_ffn = 64;
  int mid_channels = 48;
  int kernels[3] = {31, 5, 3};
  int strides[3] = {16, 3, 2};
  int max_pos = 32;
  int pad_multiple = 8;  // head width 36 -> 40
  float rotary = 0.9f;   // 32 of 36 dimensions rotate
  Ending ending = Ending::random;
  ggml_type matrix_type = GGML_TYPE_F32;  // projections, embeddings and convolution kernels
};

// Vocabulary: four special pieces, then word starts and continuations without vowels, so no
// decoded word is a filler the application would strip.
constexpr int32_t kUnk = 0, kStart = 1, kEnd = 2, kPad = 3, kWord1 = 10, kWord2 = 13;
inline std::vector<std::string> vocab() {
  std::vector<std::string> v{"<unk>", "<s>", "</s>", "<pad>"};
  for (const char* c : {"b", "c", "d", "f", "g", "j", "k", "l", "n", "p", "q", "s", "t", "v", "w", "x", "z"})
    v.push_back(std::string("\xE2\x96\x81") + c);
  for (const char* c : {"b", "c", "d", "f", "g", "k", "p", "q", "t", "x", "z", "s", "n", "l", "v", "w", "j"})
    v.push_back(c);
  return v;
}
inline int32_t vocab_size() { return int32_t(vocab().size()); }

inline void write_keys(vocrin_kit::ModelWriter& w, const Geometry& g) {
  w.set_str("general.architecture", "moonshine");
  auto u = [&](const char* k, int v) { vocrin_kit::set_int(w, k, v); };
  vocrin_kit::write_stack_keys(w, "stt.moonshine.encoder.", {g.enc_layers, g.d, g.heads, g.enc_ffn, "gelu"});
  vocrin_kit::write_stack_keys(w, "stt.moonshine.decoder.", {g.dec_layers, g.d, g.heads, g.dec_ffn, "silu"});
  u("stt.moonshine.decoder.vocab_size", vocab_size());
  u("stt.moonshine.decoder.max_position_embeddings", g.max_pos);
  u("stt.moonshine.bos_token_id", kStart);
  u("stt.moonshine.eos_token_id", kEnd);
  u("stt.moonshine.pad_token_id", kPad);
  u("stt.moonshine.decoder_start_token_id", kStart);
  w.set_f32("stt.moonshine.partial_rotary_factor", g.rotary);
  u("stt.moonshine.pad_head_dim_to_multiple_of", g.pad_multiple);
  const int32_t channels[] = {g.d, g.mid_channels, g.d};
  gguf_set_arr_data(w.gguf(), "stt.moonshine.conv_stem.channels", GGUF_TYPE_INT32, channels, 3);
  gguf_set_arr_data(w.gguf(), "stt.moonshine.conv_stem.kernel_sizes", GGUF_TYPE_UINT32, g.kernels, 3);
  gguf_set_arr_data(w.gguf(), "stt.moonshine.conv_stem.strides", GGUF_TYPE_INT32, g.strides, 3);
  w.set_str("stt.frontend.type", "raw");
  u("stt.frontend.sample_rate", 16000);
  vocrin_kit::write_languages(w, {"en"});
  vocrin_kit::write_tokenizer(w, "bpe", vocab());
  w.set_u32("tokenizer.ggml.bos_token_id", kStart);
  w.set_u32("tokenizer.ggml.eos_token_id", kEnd);
}

// Every weight of the table, random; norms near 1.
inline void write_weights(vocrin_kit::ModelWriter& w, const Geometry& g) {
  const int64_t D = g.d, V = vocab_size();
  const ggml_type mt = g.matrix_type;
  const ggml_type ct = mt == GGML_TYPE_F16 ? GGML_TYPE_F16 : GGML_TYPE_F32;
  auto norm_values = [&](int64_t n) {
    std::vector<float> v = w.random(size_t(n), 0.2f);
    for (float& x : v) x += 1.0f;
    return v;
  };
  auto norm = [&](const std::string& n) { w.add_values(n + ".weight", {D}, norm_values(D)); };
  auto lin = [&](const std::string& n, int64_t in, int64_t out, bool bias) {
    w.add(n + ".weight", {in, out}, 1.0f / std::sqrt(float(in)), mt);
    if (bias) w.add(n + ".bias", {out}, 0.1f);
  };
  w.add("enc.conv.0.weight", {g.kernels[0], 1, D}, 0.3f, ct);
  w.add("enc.conv.1.weight", {g.kernels[1], D, g.mid_channels}, 0.15f, ct);
  w.add("enc.conv.1.bias", {g.mid_channels}, 0.1f);
  w.add("enc.conv.2.weight", {g.kernels[2], g.mid_channels, D}, 0.15f, ct);
  w.add("enc.conv.2.bias", {D}, 0.1f);
  w.add_values("enc.conv.norm.weight", {D}, norm_values(D));
  w.add("enc.conv.norm.bias", {D}, 0.1f);
  norm("enc.final_norm");
  for (int i = 0; i < g.enc_layers; ++i) {
    const std::string p = "enc.blocks." + std::to_string(i) + ".";
    norm(p + "norm_attn");
    for (const char* x : {"q", "k", "v", "out"}) lin(p + "attn." + x, D, D, false);
    norm(p + "norm_ffn");
    lin(p + "ffn.fc1", D, g.enc_ffn, true);
    lin(p + "ffn.fc2", g.enc_ffn, D, true);
  }
  // The end token's row and the last layer's output bias decide how a decode ends.
  const bool scripted = g.ending == Ending::two_words;
  std::vector<float> final_norm = scripted ? std::vector<float>(size_t(D), 1.0f) : norm_values(D);
  std::vector<float> embd = w.random(size_t(D * V), scripted ? 0.3f : 1.0f);
  std::vector<float> dir(static_cast<size_t>(D));
  for (int64_t i = 0; i < D; ++i) dir[size_t(i)] = i % 2 == 0 ? 1.0f : -1.0f;  // zero mean, unit variance
  for (int64_t i = 0; i < D; ++i) {
    for (int32_t t : {kUnk, kStart, kPad}) embd[size_t(t * D + i)] *= 0.2f;  // rarely decoded
    float& e = embd[size_t(kEnd * D + i)];
    if (g.ending == Ending::never) e = 0.0f;
    if (g.ending == Ending::at_once) e = dir[size_t(i)] * final_norm[size_t(i)];
  }
  if (scripted) {
    // Zero-mean, unit-variance directions a and b, orthogonal to each other and to dir: after the
    // final norm the fed token's row decides the next token (the layers' outputs are scaled down).
    std::vector<std::vector<float>> basis{dir};
    auto direction = [&] {
      std::vector<float> v = w.random(size_t(D), 1.0f);
      for (const auto& q : basis) {
        double dot = 0, qq = 0;
        for (int64_t i = 0; i < D; ++i) dot += v[size_t(i)] * q[size_t(i)], qq += q[size_t(i)] * q[size_t(i)];
        for (int64_t i = 0; i < D; ++i) v[size_t(i)] -= float(dot / qq) * q[size_t(i)];
      }
      double mean = 0, var = 0;
      for (float x : v) mean += x / double(D);
      for (float& x : v) x -= float(mean), var += double(x) * x / double(D);
      for (float& x : v) x /= float(std::sqrt(var));
      basis.push_back(v);
      return v;
    };
    std::vector<float> ones(size_t(D), 1.0f);
    basis.push_back(ones);
    const std::vector<float> a = direction(), b = direction();
    auto row = [&](int32_t t, float ka, float kb, float ku) {
      for (int64_t i = 0; i < D; ++i)
        embd[size_t(t * D + i)] = ka * a[size_t(i)] + kb * b[size_t(i)] + ku * dir[size_t(i)];
    };
    row(kStart, 1, 0, 0);
    row(kWord1, 2, 1, 0);
    row(kWord2, 1, 6, 4);
    row(kEnd, 0, 0, 20);
  }
  w.add_values("dec.token_embd.weight", {D, V}, embd, mt);
  w.add_values("dec.final_norm.weight", {D}, final_norm);
  for (int i = 0; i < g.dec_layers; ++i) {
    const std::string p = "dec.blocks." + std::to_string(i) + ".";
    norm(p + "norm_self");
    const float out_scale = scripted ? 0.05f : 1.0f;
    for (const char* x : {"q", "k", "v"}) lin(p + "self_attn." + x, D, D, false);
    w.add(p + "self_attn.out.weight", {D, D}, out_scale / std::sqrt(float(D)), mt);
    norm(p + "norm_cross");
    for (const char* x : {"q", "k", "v"}) lin(p + "cross_attn." + x, D, D, false);
    w.add(p + "cross_attn.out.weight", {D, D}, out_scale / std::sqrt(float(D)), mt);
    norm(p + "norm_ffn");
    lin(p + "ffn.fc1", D, 2 * g.dec_ffn, true);
    w.add(p + "ffn.fc2.weight", {g.dec_ffn, D}, out_scale / std::sqrt(float(g.dec_ffn)), mt);
    std::vector<float> bias = w.random(size_t(D), 0.1f * out_scale);
    if (g.ending == Ending::at_once && i + 1 == g.dec_layers)
      for (int64_t k = 0; k < D; ++k) bias[size_t(k)] = 50.0f * dir[size_t(k)];
    w.add_values(p + "ffn.fc2.bias", {D}, bias);
  }
}

inline std::string write_model(const std::string& name, const Geometry& g = {}, uint32_t seed = 7) {
  vocrin_kit::ModelWriter w(seed);
  write_keys(w, g);
  write_weights(w, g);
  const std::string path = vocrin_kit::temp_file(name);
  return w.write(path) ? path : std::string();
}

// A sweep of two tones, the same for every test.
inline std::vector<float> chirp(int n) {
  std::vector<float> pcm(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) {
    const float t = float(i) / 16000.0f;
    pcm[size_t(i)] = 0.3f * std::sin(2.0f * 3.14159265f * (220.0f + 400.0f * t) * t) +
                     0.1f * std::sin(2.0f * 3.14159265f * 1300.0f * t);
  }
  return pcm;
}

// A model loaded on the CPU and one session; `kind` pretends another primary backend kind before
// the session is made.
struct Loaded {
  vocrin_model* model = nullptr;
  vocrin_session* session = nullptr;
  Loaded() = default;
  Loaded(const Loaded&) = delete;
  Loaded& operator=(const Loaded&) = delete;
  ~Loaded() {
    if (session != nullptr) vocrin_session_free(session);
    if (model != nullptr) vocrin_model_free(model);
  }
  vocrin::moonshine::MoonshineModel* m() const { return static_cast<vocrin::moonshine::MoonshineModel*>(model); }
  vocrin::moonshine::MoonshineSession* s() const { return static_cast<vocrin::moonshine::MoonshineSession*>(session); }
};

inline void open(Loaded* l, const std::string& path, int32_t kind = vocrin::kBackendCpu, int32_t kv_type = 0) {
  vocrin_model_load_params lp;
  vocrin_model_load_params_init(&lp);
  lp.backend = VOCRIN_BACKEND_CPU;
  ASSERT_EQ(vocrin_model_load_file(path.c_str(), &lp, &l->model), VOCRIN_STATUS_OK);
  l->m()->placement.primary_kind = kind;
  vocrin_session_params sp;
  vocrin_session_params_init(&sp);
  sp.n_threads = 2;
  sp.kv_type = kv_type;
  ASSERT_EQ(vocrin_session_init(l->model, &sp, &l->session), VOCRIN_STATUS_OK);
}

}  // namespace moonshine_test
