#pragma once
// Tiny random SenseVoice models for tests, in GGUF, written from the family's weight table.
#include <gguf.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "kit/family_keys.h"
#include "kit/kit.h"
#include "kit/loaded.h"
#include "sensevoice/sensevoice.h"
#include "sensevoice/sensevoice_names.h"
#include "support/tiny_model.h"

namespace sensevoice_test {

struct Geometry {
  int num_mels = 8, lfr_m = 7, lfr_n = 6;
  int d_input = 56;  // num_mels x lfr_m
  int d_model = 32, heads = 2, d_ff = 48, kernel = 11;
  int n_blocks = 3, tp_blocks = 2;
  ggml_type matrix_type = GGML_TYPE_F32;
  int32_t constant_token = -1;  // when set, the CTC head picks this token on every row
  int extra_tokens = 0;         // pieces appended to the vocabulary (a real model's size)
};

// Vocabulary: the blank, two specials, the tags (control tokens), then word starts and
// continuations without vowels, so no decoded word is a filler the application would strip.
constexpr int32_t kBlank = 0, kTagZh = 3, kTagEn = 4, kTagYue = 5, kTagJa = 6, kTagKo = 7, kTagNospeech = 8,
                  kTagEmotion = 9, kTagSpeech = 10, kTagWithItn = 11, kTagWoItn = 12, kFirstWord = 13;
inline std::vector<std::string> vocab(int extra = 0) {
  std::vector<std::string> v{"<blank>", "<s>", "</s>", "<|zh|>", "<|en|>", "<|yue|>", "<|ja|>", "<|ko|>",
                             "<|nospeech|>", "<|NEUTRAL|>", "<|Speech|>", "<|withitn|>", "<|woitn|>"};
  for (const char* c : {"b", "c", "d", "f", "g", "j", "k", "l", "n", "p", "q", "s", "t", "v", "w", "x", "z"})
    v.push_back(std::string("\xE2\x96\x81") + c);
  for (const char* c : {"b", "c", "d", "f", "g", "k", "p", "q", "t", "x", "z", "s", "n", "l", "v", "w", "j"})
    v.push_back(c);
  v.push_back("\xE2\x96\x81" "derizur");
  for (int i = 0; i < extra; ++i) v.push_back("x" + std::to_string(i));
  return v;
}
inline int32_t vocab_size() { return int32_t(vocab().size()); }
inline int32_t word_token() { return vocab_size() - 1; }  // "derizur"

// Prompt rows as the released models number them.
constexpr int kRowAuto = 0, kRowZh = 3, kRowEn = 4, kRowYue = 7, kRowJa = 11, kRowKo = 12, kRowNospeech = 13,
              kRowWithItn = 14, kRowWoItn = 15;

// A key write a test may change or leave out: the keys are written in this order, then `edit`.
using KeyEdit = std::function<void(gguf_context*)>;

inline void write_keys(vocrin_kit::ModelWriter& w, const Geometry& g, const KeyEdit& edit = {}) {
  w.set_str("general.architecture", "sensevoice");
  auto u = [&](const char* k, int v) { vocrin_kit::set_int(w, k, v); };
  namespace key = vocrin::sensevoice::key;
  u(key::kNBlocks, g.n_blocks);
  u(key::kTpBlocks, g.tp_blocks);
  u(key::kDModel, g.d_model);
  u(key::kDInput, g.d_input);
  u(key::kNHeads, g.heads);
  u(key::kDFf, g.d_ff);
  u(key::kKernelSize, g.kernel);
  u(key::kSanmShift, 0);
  w.set_str(key::kAttentionType, "sanm");
  w.set_bool(key::kNormalizeBefore, true);
  u(key::kLangAuto, kRowAuto);
  u(key::kLangZh, kRowZh);
  u(key::kLangEn, kRowEn);
  u(key::kLangYue, kRowYue);
  u(key::kLangJa, kRowJa);
  u(key::kLangKo, kRowKo);
  u(key::kLangNospeech, kRowNospeech);
  u(key::kWithItn, kRowWithItn);
  u(key::kWoItn, kRowWoItn);
  w.set_str(key::kFrontendType, "kaldi_fbank_lfr");
  u(key::kFrontendNumMels, g.num_mels);
  u(key::kFrontendSampleRate, 16000);
  u(key::kFrontendNFft, 512);
  u(key::kFrontendWinLength, 400);
  u(key::kFrontendHopLength, 160);
  w.set_str(key::kFrontendWindow, "hamming");
  w.set_str(key::kFrontendNormalize, "per_feature");
  w.set_str(key::kFrontendFbankStyle, "kaldi_htk");
  w.set_f32(key::kFrontendDither, 0.0f);
  w.set_bool(key::kFrontendUpscaleSamples, true);
  w.set_bool(key::kFrontendSnipEdges, true);
  u(key::kFrontendLfrM, g.lfr_m);
  u(key::kFrontendLfrN, g.lfr_n);
  vocrin_kit::write_tokenizer(w, "unigram", vocab(g.extra_tokens));
  std::vector<int32_t> types(vocab(g.extra_tokens).size(), 1);
  for (int32_t id = kTagZh; id <= kTagWoItn; ++id) types[size_t(id)] = 3;
  gguf_set_arr_data(w.gguf(), "tokenizer.ggml.token_type", GGUF_TYPE_INT32, types.data(), types.size());
  if (edit) edit(w.gguf());
}

inline vocrin::sensevoice::Hparams hparams_of(const Geometry& g) {
  vocrin::sensevoice::Hparams hp;
  hp.n_blocks = g.n_blocks;
  hp.tp_blocks = g.tp_blocks;
  hp.d_model = g.d_model;
  hp.d_input = g.d_input;
  hp.n_heads = g.heads;
  hp.d_ff = g.d_ff;
  hp.kernel_size = g.kernel;
  hp.vocab_size = vocab_size() + g.extra_tokens;
  return hp;
}

// Every weight of the table seeded by name; CMVN brings log energies near zero and unit range.
inline void write_weights(vocrin_kit::ModelWriter& w, const Geometry& g, const std::set<std::string>& leave_out = {}) {
  namespace t = vocrin::sensevoice::tensor;
  const auto tensors = vocrin::sensevoice::weight_table().list(vocrin::sensevoice::table_widths(hparams_of(g)));
  tivok::test::TinyModel m;
  m.seed = w.seed();
  m.matrix_type = g.matrix_type;
  m.conv_type = g.matrix_type == GGML_TYPE_F16 ? GGML_TYPE_F16 : GGML_TYPE_F32;
  m.leave_out = leave_out;
  m.values[t::kCmvnShift] = [](const auto&, std::vector<float> v) {
    for (float& x : v) x = x * 10.0f - 12.0f;
    return v;
  };
  m.values[t::kCmvnScale] = [](const auto&, std::vector<float> v) {
    for (float& x : v) x = 0.25f + x;
    return v;
  };
  m.scale[t::kEmbed] = 0.5f;
  m.scale[t::kCtcWeight] = 2.0f / std::sqrt(float(g.d_model));
  if (g.constant_token >= 0) {
    m.values[t::kCtcWeight] = [](const auto&, std::vector<float> v) { return std::vector<float>(v.size(), 0.0f); };
    m.values[t::kCtcBias] = [k = g.constant_token](const auto&, std::vector<float> v) {
      for (size_t i = 0; i < v.size(); ++i) v[i] = int32_t(i) == k ? 10.0f : 0.0f;
      return v;
    };
  }
  // Rows a quantized block cannot hold (the first layer's d_input of 560) stay in F16.
  std::vector<vocrin::TableTensor> quantized, wide;
  for (const auto& t : tensors)
    (ggml_is_quantized(g.matrix_type) && t.kind == vocrin::TensorKind::matrix &&
             t.ne[0] % ggml_blck_size(g.matrix_type) != 0
         ? wide
         : quantized)
        .push_back(t);
  tivok::test::write_tensors(w, quantized, m);
  m.matrix_type = GGML_TYPE_F16;
  tivok::test::write_tensors(w, wide, m);
}

inline std::string write_model(const std::string& name, const Geometry& g = {}, uint32_t seed = 7,
                               const KeyEdit& edit = {}, const std::set<std::string>& leave_out = {}) {
  vocrin_kit::ModelWriter w(seed);
  write_keys(w, g, edit);
  write_weights(w, g, leave_out);
  const std::string path = vocrin_kit::temp_file(name);
  return w.write(path) ? path : std::string();
}

// A model loaded on the CPU and one session.
using Loaded = vocrin_kit::Loaded<vocrin::sensevoice::SenseVoiceModel, vocrin::sensevoice::SenseVoiceSession>;

inline void open(Loaded* l, const std::string& path) { vocrin_kit::open_cpu(&l->model, &l->session, path); }

// A sweep of two tones, the same for every test.
using vocrin_kit::chirp;

}  // namespace sensevoice_test
