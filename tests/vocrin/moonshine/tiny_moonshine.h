#pragma once
// Tiny random Moonshine models for tests, in GGUF, written from the family's weight table.
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "core/backend_select.h"
#include "kit/family_keys.h"
#include "kit/kit.h"
#include "kit/loaded.h"
#include "moonshine/moonshine.h"
#include "moonshine/moonshine_names.h"
#include "support/tiny_model.h"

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
  namespace key = vocrin::moonshine::key;
  vocrin_kit::write_stack_keys(w, key::kEncoderStack, {g.enc_layers, g.d, g.heads, g.enc_ffn, "gelu"});
  vocrin_kit::write_stack_keys(w, key::kDecoderStack, {g.dec_layers, g.d, g.heads, g.dec_ffn, "silu"});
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

// The sizes the weight table reads.
inline vocrin::moonshine::MoonshineHParams hparams_of(const Geometry& g) {
  vocrin::moonshine::MoonshineHParams hp;
  hp.enc.n_layers = g.enc_layers;
  hp.dec.n_layers = g.dec_layers;
  hp.enc.d_model = hp.dec.d_model = g.d;
  hp.enc.n_heads = hp.enc.n_kv_heads = hp.dec.n_heads = hp.dec.n_kv_heads = g.heads;
  hp.enc.ffn_dim = g.enc_ffn;
  hp.dec.ffn_dim = g.dec_ffn;
  hp.dec.vocab_size = vocab_size();
  hp.dec.max_position_embeddings = g.max_pos;
  hp.channels = {g.d, g.mid_channels, g.d};
  hp.kernel_sizes.assign(g.kernels, g.kernels + 3);
  hp.strides.assign(g.strides, g.strides + 3);
  return hp;
}

// Every weight of the table, seeded by name; norms near 1. The end token's row and the last
// layer's output bias decide how a decode ends.
inline void write_weights(vocrin_kit::ModelWriter& w, const Geometry& g) {
  namespace t = vocrin::moonshine::tensor;
  const int64_t D = g.d;
  const auto tensors = vocrin::moonshine::weight_table().list(vocrin::moonshine::table_widths(hparams_of(g)));
  tivok::test::TinyModel m;
  m.seed = w.seed();
  m.matrix_type = g.matrix_type;
  m.conv_type = g.matrix_type == GGML_TYPE_F16 ? GGML_TYPE_F16 : GGML_TYPE_F32;
  const bool scripted = g.ending == Ending::two_words;
  // Scripted: after the final norm the fed token's row decides the next token, so the layers'
  // outputs are scaled down and the final norm is 1.
  const float out_scale = scripted ? 0.05f : 1.0f;
  m.scale = {{"enc.conv.0.weight", 0.3f}, {"enc.conv.1.weight", 0.15f}, {"enc.conv.2.weight", 0.15f},
             {t::kTokenEmbd, scripted ? 0.3f : 1.0f}};
  for (int i = 0; i < g.dec_layers; ++i) {
    auto name = [&](const char* leaf) { return vocrin::layer_tensor_name(t::kDecBlock, i, leaf); };
    m.scale[name("self_attn.out.weight")] = out_scale / std::sqrt(float(D));
    m.scale[name("cross_attn.out.weight")] = out_scale / std::sqrt(float(D));
    m.scale[name("ffn.fc2.weight")] = out_scale / std::sqrt(float(g.dec_ffn));
    m.scale[name("ffn.fc2.bias")] = 0.1f * out_scale;
  }
  if (scripted)
    m.values[t::kDecNormWeight] = [](const auto&, std::vector<float> v) { return std::vector<float>(v.size(), 1.0f); };
  std::vector<float> dir(static_cast<size_t>(D));
  for (int64_t i = 0; i < D; ++i) dir[size_t(i)] = i % 2 == 0 ? 1.0f : -1.0f;  // zero mean, unit variance
  if (g.ending == Ending::at_once) {
    const std::string last = vocrin::layer_tensor_name(t::kDecBlock, g.dec_layers - 1, "ffn.fc2.bias");
    m.values[last] = [dir](const auto&, std::vector<float> v) {
      for (size_t k = 0; k < v.size(); ++k) v[k] = 50.0f * dir[k];
      return v;
    };
  }
  const std::vector<float> final_norm =
      scripted ? std::vector<float>(size_t(D), 1.0f)
               : tivok::test::seeded_tensor(*tivok::test::find_tensor(tensors, t::kDecNormWeight), m);
  m.values[t::kTokenEmbd] = [&](const auto&, std::vector<float> embd) {
    for (int64_t i = 0; i < D; ++i) {
      for (int32_t tok : {kUnk, kStart, kPad}) embd[size_t(tok * D + i)] *= 0.2f;  // rarely decoded
      float& e = embd[size_t(kEnd * D + i)];
      if (g.ending == Ending::never) e = 0.0f;
      if (g.ending == Ending::at_once) e = dir[size_t(i)] * final_norm[size_t(i)];
    }
    if (!scripted) return embd;
    // Zero-mean, unit-variance directions a and b, orthogonal to each other, to dir and to the
    // ones: the fed token's row alone leads to the next token.
    std::vector<std::vector<float>> basis{dir, std::vector<float>(size_t(D), 1.0f)};
    auto direction = [&](const char* seed_name) {
      std::vector<float> v = tivok::test::seeded_values(seed_name, size_t(D), 1.0f, m.seed);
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
    const std::vector<float> a = direction("two_words.a"), b = direction("two_words.b");
    auto row = [&](int32_t tok, float ka, float kb, float ku) {
      for (int64_t i = 0; i < D; ++i)
        embd[size_t(tok * D + i)] = ka * a[size_t(i)] + kb * b[size_t(i)] + ku * dir[size_t(i)];
    };
    row(kStart, 1, 0, 0);
    row(kWord1, 2, 1, 0);
    row(kWord2, 1, 6, 4);
    row(kEnd, 0, 0, 20);
    return embd;
  };
  tivok::test::write_tensors(w, tensors, m);
}

inline std::string write_model(const std::string& name, const Geometry& g = {}, uint32_t seed = 7) {
  vocrin_kit::ModelWriter w(seed);
  write_keys(w, g);
  write_weights(w, g);
  const std::string path = vocrin_kit::temp_file(name);
  return w.write(path) ? path : std::string();
}

// A sweep of two tones, the same for every test.
using vocrin_kit::chirp;

// A model loaded on the CPU and one session; `kind` pretends another primary backend kind before
// the session is made.
using Loaded = vocrin_kit::Loaded<vocrin::moonshine::MoonshineModel, vocrin::moonshine::MoonshineSession>;

inline void open(Loaded* l, const std::string& path, int32_t kind = vocrin::kBackendCpu, int32_t kv_type = 0) {
  vocrin_kit::open_cpu(&l->model, &l->session, path, kind, [&](vocrin_session_params& sp) { sp.kv_type = kv_type; });
}

}  // namespace moonshine_test
