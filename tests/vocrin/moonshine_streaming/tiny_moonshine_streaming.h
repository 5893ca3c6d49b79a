#pragma once
// Tiny random Moonshine streaming models for tests, in GGUF, written from the family's weight table.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "core/backend_select.h"
#include "kit/family_keys.h"
#include "kit/kit.h"
#include "kit/loaded.h"
#include "moonshine_streaming/moonshine_streaming.h"
#include "moonshine_streaming/moonshine_streaming_names.h"
#include "support/tiny_model.h"

namespace moonshine_streaming_test {

// How a tiny model ends its decode.
enum class Ending {
  random,   // as the random weights fall
  at_once,  // the end token wins every step
  never,    // the end token's head row is zero, so some text token always beats it
  few_words,// a continuation piece leads to the end token; the words before it follow the audio
};

struct Geometry {
  int enc_d = 48, dec_d = 48, enc_heads = 2, enc_head_dim = 24, dec_heads = 2;
  int enc_layers = 2, dec_layers = 2, enc_ffn = 96, dec_ffn = 64;
  int frame_len = 80;
  std::vector<int32_t> windows = {3, 2, 2, 1};  // look-back 3, look-ahead 1
  int max_pos = 96;
  int pad_multiple = 0;
  float rotary = 0.8f;
  int vocab = 0;  // 0: the 38 pieces of vocab()
  bool adapter_proj = false;
  Ending ending = Ending::random;
  float eos_scale = 1.0f;
  float continuation_scale = 1.0f;  // few_words: the continuation pieces' head rows scaled (below 1: longer texts)  // random: the end token's head row scaled, so decodes end sooner
  ggml_type matrix_type = GGML_TYPE_F32;
  // Called after the keys are written, before the tensors: a test's changes to the file.
  std::function<void(vocrin_kit::ModelWriter&)> edit_keys;
  std::vector<std::string> leave_out;  // tensors left out of the file
};

constexpr int32_t kUnk = 0, kStart = 1, kEnd = 2, kPad = 3, kFirstContinuation = 21;
// `size` above the 38 pieces pads the list with more pieces (a vocabulary of real size).
inline std::vector<std::string> vocab(int size = 0) {
  std::vector<std::string> v{"<unk>", "<s>", "</s>", "<pad>"};
  for (const char* c : {"b", "c", "d", "f", "g", "j", "k", "l", "n", "p", "q", "s", "t", "v", "w", "x", "z"})
    v.push_back(std::string("\xE2\x96\x81") + c);
  for (const char* c : {"b", "c", "d", "f", "g", "k", "p", "q", "t", "x", "z", "s", "n", "l", "v", "w", "j"})
    v.push_back(c);
  for (int i = int(v.size()); i < size; ++i) v.push_back("\xE2\x96\x81q" + std::to_string(i));
  return v;
}
inline int32_t vocab_size() { return int32_t(vocab().size()); }

inline void write_keys(vocrin_kit::ModelWriter& w, const Geometry& g) {
  w.set_str("general.architecture", "moonshine_streaming");
  auto u = [&](const char* k, int v) { vocrin_kit::set_int(w, k, v); };
  namespace key = vocrin::moonshine_streaming::key;
  vocrin_kit::write_stack_keys(w, key::kEncoderPrefix, {g.enc_layers, g.enc_d, g.enc_heads, g.enc_ffn, "gelu"});
  u(key::kEncoderHeadDim, g.enc_head_dim);
  w.set_f32(key::kEncoderFrameMs, 5.0f);
  u(key::kEncoderFrameLen, g.frame_len);
  gguf_set_arr_data(w.gguf(), key::kEncoderSlidingWindows, GGUF_TYPE_UINT32, g.windows.data(), g.windows.size());
  vocrin_kit::write_stack_keys(w, key::kDecoderPrefix, {g.dec_layers, g.dec_d, g.dec_heads, g.dec_ffn, "silu"});
  u(key::kDecoderHeadDim, g.dec_d / g.dec_heads);
  const int V = std::max(g.vocab, vocab_size());
  u(key::kDecoderVocabSize, V);
  u(key::kDecoderMaxPositionEmbeddings, g.max_pos);
  u(key::kBosTokenId, kStart);
  u(key::kEosTokenId, kEnd);
  u(key::kPadTokenId, kPad);
  u(key::kDecoderStartTokenId, kStart);
  w.set_f32(key::kPartialRotaryFactor, g.rotary);
  if (g.pad_multiple > 0) u(key::kPadHeadDimToMultipleOf, g.pad_multiple);
  if (g.adapter_proj) w.set_bool(key::kAdapterHasProj, true);
  w.set_str("stt.frontend.type", "raw");
  u("stt.frontend.sample_rate", 16000);
  vocrin_kit::write_languages(w, {"en"});
  vocrin_kit::write_tokenizer(w, "bpe", vocab(V));
  w.set_u32("tokenizer.ggml.bos_token_id", kStart);
  w.set_u32("tokenizer.ggml.eos_token_id", kEnd);
}

inline vocrin::moonshine_streaming::MoonshineStreamingHParams hparams_of(const Geometry& g) {
  vocrin::moonshine_streaming::MoonshineStreamingHParams hp;
  hp.enc.n_layers = g.enc_layers;
  hp.dec.n_layers = g.dec_layers;
  hp.enc.d_model = g.enc_d;
  hp.dec.d_model = g.dec_d;
  hp.enc.n_heads = hp.enc.n_kv_heads = g.enc_heads;
  hp.enc.head_dim = g.enc_head_dim;
  hp.dec.n_heads = hp.dec.n_kv_heads = g.dec_heads;
  hp.dec.head_dim = g.dec_d / g.dec_heads;
  hp.enc.ffn_dim = g.enc_ffn;
  hp.dec.ffn_dim = g.dec_ffn;
  hp.enc.frame_len = g.frame_len;
  hp.enc.windows = g.windows;
  hp.dec.vocab_size = std::max(g.vocab, vocab_size());
  hp.dec.max_position_embeddings = g.max_pos;
  hp.adapter_has_proj = g.adapter_proj;
  return hp;
}

// Every weight of the table, seeded by name; norms near 1. The end token's head row and the last
// layer's output bias decide how a decode ends.
inline void write_weights(vocrin_kit::ModelWriter& w, const Geometry& g) {
  namespace t = vocrin::moonshine_streaming::tensor;
  const int64_t D = g.dec_d;
  auto tensors = vocrin::moonshine_streaming::weight_table().list(
      vocrin::moonshine_streaming::table_widths(hparams_of(g)));
  tivok::test::TinyModel m;
  m.seed = w.seed();
  m.matrix_type = g.matrix_type;
  m.conv_type = g.matrix_type == GGML_TYPE_F16 ? GGML_TYPE_F16 : GGML_TYPE_F32;
  if (!g.adapter_proj) m.leave_out.insert(t::kAdapterProj);
  // Rows that are not whole quantized blocks stay F32, as a quantizer leaves them.
  if (ggml_blck_size(g.matrix_type) > 1 && g.frame_len % ggml_blck_size(g.matrix_type) != 0)
    m.types[t::kEmbedderLinear] = GGML_TYPE_F32;
  for (const auto& name : g.leave_out) m.leave_out.insert(name);
  m.values[t::kLogK] = [](const auto&, std::vector<float> v) { return std::vector<float>(v.size(), 0.3f); };
  m.scale[t::kPosEmb] = 0.5f;
  for (int i = 0; i < g.dec_layers; ++i) {
    auto name = [&](const char* leaf) { return vocrin::layer_tensor_name(t::kDecBlock, i, leaf); };
    m.scale[name("self_attn.out.weight")] = 1.0f / std::sqrt(float(D));
    m.scale[name("cross_attn.out.weight")] = 1.0f / std::sqrt(float(D));
    m.scale[name("ffn.fc2.weight")] = 1.0f / std::sqrt(float(g.dec_ffn));
    m.scale[name("ffn.fc2.bias")] = 0.1f;
  }
  std::vector<float> dir(static_cast<size_t>(D));
  for (int64_t i = 0; i < D; ++i) dir[size_t(i)] = i % 2 == 0 ? 1.0f : -1.0f;  // zero mean, unit variance
  if (g.ending == Ending::few_words) {
    // Continuation pieces carry `dir`, which the end token's head row reads; no other row does.
    m.values[t::kTokenEmbd] = [dir, D](const auto&, std::vector<float> embd) {
      const int64_t V = int64_t(embd.size()) / D;
      for (int64_t tok = 0; tok < V; ++tok) {
        float* row = embd.data() + tok * D;
        double along = 0;
        for (int64_t i = 0; i < D; ++i) along += double(row[i]) * dir[size_t(i)] / double(D);
        const bool continuation = tok >= kFirstContinuation;
        for (int64_t i = 0; i < D; ++i) row[i] += float((continuation ? 1.0 : 0.0) - along) * dir[size_t(i)];
      }
      return embd;
    };
  }
  if (g.ending == Ending::at_once) {
    const std::string last = vocrin::layer_tensor_name(t::kDecBlock, g.dec_layers - 1, "ffn.fc2.bias");
    m.values[last] = [dir](const auto&, std::vector<float> v) {
      for (size_t k = 0; k < v.size(); ++k) v[k] = 50.0f * dir[k];
      return v;
    };
  }
  const std::vector<float> final_norm =
      tivok::test::seeded_tensor(*tivok::test::find_tensor(tensors, t::kDecNormWeight), m);
  m.values[t::kLmHead] = [&](const auto&, std::vector<float> head) {
    for (int64_t i = 0; i < D; ++i) {
      for (int32_t tok : {kUnk, kStart, kPad}) head[size_t(tok * D + i)] *= 0.2f;  // rarely decoded
      float& e = head[size_t(kEnd * D + i)];
      if (g.ending == Ending::random) e *= g.eos_scale;
      if (g.ending == Ending::never) e = 0.0f;
      if (g.ending == Ending::at_once) e = dir[size_t(i)] * final_norm[size_t(i)];
      if (g.ending == Ending::few_words) {
        e = 0.3f * dir[size_t(i)] * final_norm[size_t(i)];
        for (int32_t tok = kFirstContinuation; tok < vocab_size(); ++tok) head[size_t(tok * D + i)] *= g.continuation_scale;
      }
    }
    return head;
  };
  tivok::test::write_tensors(w, tensors, m);
}

// A model for the application's tests: it ends each decode within the budget on speech-length
// audio (up to 8 s), with a few words that change as the audio grows.
inline Geometry app_geometry() {
  Geometry g;
  g.ending = Ending::few_words;
  g.continuation_scale = 0.3f;
  g.max_pos = 512;
  return g;
}
constexpr uint32_t kAppSeed = 6;

inline std::string write_model(const std::string& name, const Geometry& g = {}, uint32_t seed = 7) {
  vocrin_kit::ModelWriter w(seed);
  write_keys(w, g);
  if (g.edit_keys) g.edit_keys(w);
  write_weights(w, g);
  const std::string path = vocrin_kit::temp_file(name);
  return w.write(path) ? path : std::string();
}

// A sweep of two tones, the same for every test.
using vocrin_kit::chirp;

using Loaded = vocrin_kit::Loaded<vocrin::moonshine_streaming::MoonshineStreamingModel, vocrin::moonshine_streaming::MoonshineStreamingSession>;

inline void open(Loaded* l, const std::string& path, int32_t kind = vocrin::kBackendCpu, int32_t kv_type = 0) {
  vocrin_kit::open_cpu(&l->model, &l->session, path, kind, [&](vocrin_session_params& sp) { sp.kv_type = kv_type; });
}

}  // namespace moonshine_streaming_test
