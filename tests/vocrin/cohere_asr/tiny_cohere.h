#pragma once
// Tiny random Cohere models for tests, in GGUF, written from the family's weight table.
#include <cmath>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "cohere_asr/cohere.h"
#include "cohere_asr/cohere_names.h"
#include "core/backend_select.h"
#include "kit/family_keys.h"
#include "kit/kit.h"
#include "kit/loaded.h"
#include "support/tiny_model.h"

namespace cohere_test {

// How a tiny model ends its decode.
enum class Ending {
  random,       // as the random weights fall
  after_three,  // positions from 13 on hold a direction that only the end token follows
  at_once,      // the end token wins the first step
};

struct Geometry {
  int d = 64, heads = 2, enc_layers = 2, enc_ffn = 128, kernel = 9, channels = 16;
  int H = 64, dec_heads = 2, dec_layers = 2, dec_ffn = 128, max_seq = 64;
  int pos_emb_max_len = 200;
  const char* activation = "relu";
  Ending ending = Ending::after_three;
  ggml_type matrix_type = GGML_TYPE_F32;
  ggml_type embedding_type = GGML_TYPE_F32;
};

// Vocabulary: the end token, the prompt's pieces and three languages (typed control), then word
// starts and continuations without vowels, so no decoded word is a filler the application strips.
constexpr int32_t kUnk = 0, kEnd = 1;
inline const std::vector<std::string>& controls() {
  static const std::vector<std::string> c{"<unk>",          "<|endoftext|>",    "<|startofcontext|>",
                                          "<|startoftranscript|>", "<|emo:undefined|>", "<|en|>",
                                          "<|de|>",         "<|fr|>",           "<|pnc|>",
                                          "<|nopnc|>",      "<|noitn|>",        "<|notimestamp|>",
                                          "<|nodiarize|>"};
  return c;
}
inline std::vector<std::string> vocab() {
  std::vector<std::string> v = controls();
  v.push_back("\xE2\x96\x81");
  const char* cons[] = {"b", "c", "d", "f", "g", "j", "k", "l", "m", "n", "p", "q", "r", "s", "t", "v", "w", "x", "z"};
  for (const char* c : cons) v.push_back(std::string("\xE2\x96\x81") + c);
  for (const char* a : cons)
    for (const char* b : {"b", "d", "k", "n", "s", "t", "z"}) v.push_back(std::string(a) + b);
  for (const char* c : cons) v.push_back(c);
  return v;
}
inline int32_t vocab_size() { return int32_t(vocab().size()); }

inline void write_keys(vocrin_kit::ModelWriter& w, const Geometry& g) {
  w.set_str("general.architecture", "cohere_asr");
  auto u = [&](const char* k, int v) { vocrin_kit::set_int(w, k, v); };
  u("stt.cohere.encoder.n_layers", g.enc_layers);
  u("stt.cohere.encoder.d_model", g.d);
  u("stt.cohere.encoder.n_heads", g.heads);
  u("stt.cohere.encoder.d_ff", g.enc_ffn);
  u("stt.cohere.encoder.conv_kernel", g.kernel);
  u("stt.cohere.encoder.subsampling_factor", 8);
  u("stt.cohere.encoder.subsampling_channels", g.channels);
  u("stt.cohere.encoder.pos_emb_max_len", g.pos_emb_max_len);
  u("stt.cohere.decoder.n_layers", g.dec_layers);
  u("stt.cohere.decoder.hidden_size", g.H);
  u("stt.cohere.decoder.n_heads", g.dec_heads);
  u("stt.cohere.decoder.inner_size", g.dec_ffn);
  u("stt.cohere.decoder.max_seq_len", g.max_seq);
  w.set_str("stt.cohere.decoder.activation", g.activation);
  u("stt.cohere.decoder_start_token_id", 3);
  w.set_str("stt.frontend.type", "mel");
  u("stt.frontend.num_mels", 128);
  u("stt.frontend.sample_rate", 16000);
  u("stt.frontend.n_fft", 512);
  u("stt.frontend.win_length", 400);
  u("stt.frontend.hop_length", 160);
  w.set_str("stt.frontend.window", "hann");
  w.set_str("stt.frontend.normalize", "per_feature");
  w.set_f32("stt.frontend.dither", 1e-5f);
  w.set_f32("stt.frontend.pre_emphasis", 0.97f);
  w.set_f32("stt.frontend.f_min", 0.0f);
  w.set_f32("stt.frontend.f_max", 8000.0f);
  vocrin_kit::write_languages(w, {"en", "de", "fr"});
  const std::vector<std::string> v = vocab();
  vocrin_kit::write_tokenizer(w, "bpe", v);
  std::vector<int32_t> types(v.size(), 1);
  for (size_t i = 0; i < controls().size(); ++i) types[i] = 3;
  gguf_set_arr_data(w.gguf(), "tokenizer.ggml.token_type", GGUF_TYPE_INT32, types.data(), types.size());
  w.set_u32("tokenizer.ggml.eos_token_id", kEnd);
  w.set_u32("tokenizer.ggml.unknown_token_id", kUnk);
}

inline vocrin::cohere::CohereHParams hparams_of(const Geometry& g) {
  vocrin::cohere::CohereHParams hp;
  hp.enc.n_layers = g.enc_layers;
  hp.enc.d_model = g.d;
  hp.enc.n_heads = g.heads;
  hp.enc.d_ff = g.enc_ffn;
  hp.enc.conv_kernel = g.kernel;
  hp.enc.subsampling_factor = 8;
  hp.enc.subsampling_channels = g.channels;
  hp.dec.n_layers = g.dec_layers;
  hp.dec.hidden_size = g.H;
  hp.dec.n_heads = g.dec_heads;
  hp.dec.inner_size = g.dec_ffn;
  hp.dec.max_seq_len = g.max_seq;
  hp.fe.num_mels = 128;
  hp.vocab = vocab_size();
  return hp;
}

// From this position on the end token follows.
constexpr int kEndPosition = 13;

// Every weight of the table, seeded by name; norms near 1, batch-norm variances positive. The
// position rows and the end token's row decide how a decode ends.
inline void write_weights(vocrin_kit::ModelWriter& w, const Geometry& g,
                          const std::function<void(tivok::test::TinyModel&)>& edit = {}) {
  namespace t = vocrin::cohere::tensor;
  const auto tensors = vocrin::cohere::weight_table().list(vocrin::cohere::table_widths(hparams_of(g)));
  tivok::test::TinyModel m;
  m.seed = w.seed();
  m.matrix_type = g.matrix_type;
  m.conv_type = g.matrix_type == GGML_TYPE_F32 ? GGML_TYPE_F32 : GGML_TYPE_F16;
  const int64_t H = g.H;
  for (int i = 0; i < g.enc_layers; ++i) {
    auto name = [&](const char* leaf) { return vocrin::layer_tensor_name(t::kEncBlock, i, leaf); };
    m.values[name("conv.bn.running_var")] = [](const auto&, std::vector<float> v) {
      for (float& x : v) x = 0.6f + 4.0f * std::fabs(x);
      return v;
    };
    m.values[name("conv.bn.weight")] = [](const auto&, std::vector<float> v) {
      for (float& x : v) x += 1.0f;
      return v;
    };
    m.scale[name("attn.pos_bias_u")] = 0.3f;
    m.scale[name("attn.pos_bias_v")] = 0.3f;
    m.scale[name("attn.linear_q.bias")] = 0.3f;
  }
  // Cross-attention strong enough that the audio steers the text.
  for (int i = 0; i < g.dec_layers; ++i)
    m.scale[vocrin::layer_tensor_name(t::kDecBlock, i, "cross_attn.out.weight")] = 0.6f;
  m.scale[t::kTokenEmbd] = 1.0f;
  std::vector<float> dir(static_cast<size_t>(H));
  for (int64_t i = 0; i < H; ++i) dir[size_t(i)] = i % 2 == 0 ? 1.0f : -1.0f;  // zero mean, unit variance
  if (g.ending == Ending::after_three) {
    m.values[t::kPosEnc] = [&](const auto&, std::vector<float> v) {
      for (int p = kEndPosition; p < g.max_seq; ++p)
        for (int64_t i = 0; i < H; ++i) v[size_t(p * H + i)] = 30.0f * dir[size_t(i)];
      return v;
    };
  }
  m.values[t::kTokenEmbd] = [&](const auto&, std::vector<float> e) {
    for (int64_t i = 0; i < H; ++i) {
      for (size_t c = 0; c < controls().size(); ++c)  // rarely decoded; the languages steer the text
        if (controls()[c].size() != 6) e[c * size_t(H) + size_t(i)] *= 0.2f;
      if (g.ending != Ending::random) e[size_t(kEnd * H + i)] = 0.6f * dir[size_t(i)];
    }
    return e;
  };
  m.values[t::kHeadBias] = [&](const auto&, std::vector<float> b) {
    if (g.ending == Ending::after_three) b[size_t(kEnd)] = -2.0f;
    if (g.ending == Ending::at_once) b[size_t(kEnd)] = 100.0f;
    return b;
  };
  if (edit) edit(m);
  if (g.embedding_type != g.matrix_type) {
    // The embedding alone in another type.
    tivok::test::TinyModel rest = m;
    std::vector<vocrin::TableTensor> others, embd;
    for (const auto& x : tensors) (x.name == t::kTokenEmbd ? embd : others).push_back(x);
    tivok::test::write_tensors(w, others, rest);
    rest.matrix_type = g.embedding_type;
    tivok::test::write_tensors(w, embd, rest);
    return;
  }
  tivok::test::write_tensors(w, tensors, m);
}

inline std::string write_model(const std::string& name, const Geometry& g = {}, uint32_t seed = 7,
                               const std::function<void(vocrin_kit::ModelWriter&)>& edit = {}) {
  vocrin_kit::ModelWriter w(seed);
  write_keys(w, g);
  write_weights(w, g);
  if (edit) edit(w);
  const std::string path = vocrin_kit::temp_file(name);
  return w.write(path) ? path : std::string();
}

// A sweep of two tones, the same for every test.
using vocrin_kit::chirp;

// Uniform noise and a square wave: audio unlike the chirp.
inline std::vector<float> noise(int n, uint32_t seed = 3) {
  return tivok::test::seeded_values("noise", size_t(n), 0.3f, seed);
}
inline std::vector<float> square(int n, float hz = 330.0f) {
  std::vector<float> pcm(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) pcm[size_t(i)] = std::fmod(float(i) * hz / 16000.0f, 1.0f) < 0.5f ? 0.25f : -0.25f;
  return pcm;
}

using Loaded = vocrin_kit::Loaded<vocrin::cohere::CohereModel, vocrin::cohere::CohereSession>;

// A model on the CPU and one session; `kind` pretends another primary backend kind before the
// session is made.
inline void open(Loaded* l, const std::string& path, int32_t kind = vocrin::kBackendCpu, int32_t n_ctx = 0,
                 int32_t kv_type = 0) {
  vocrin_kit::open_cpu(&l->model, &l->session, path, kind, [&](vocrin_session_params& sp) {
    sp.n_ctx = n_ctx;
    sp.kv_type = kv_type;
  });
}

}  // namespace cohere_test
