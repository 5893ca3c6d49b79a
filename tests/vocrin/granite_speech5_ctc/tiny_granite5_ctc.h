/*
 * Builds small GGUF model files for the CTC family and opens them for tests. One Geometry feeds
 * both halves of a file: write_keys turns it into metadata, and write_weights turns it into tensor
 * shapes through hparams_of, so the two must agree on every size they share. write_model seeds a
 * writer, writes the keys, then the weights, and hands back the path, which open takes to fill a
 * Loaded. A key edit or a set of left-out tensors lets a test break one thing in an otherwise
 * complete file.
 */
#pragma once
// Tiny random Granite 5 CTC models for tests, in GGUF, written from the family's weight table.
#include <gguf.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "granite_speech5_ctc/granite5_ctc.h"
#include "granite_speech5_ctc/granite5_ctc_names.h"
#include "kit/family_keys.h"
#include "kit/kit.h"
#include "kit/loaded.h"
#include "support/tiny_model.h"

namespace granite5_ctc_test {

struct Geometry {
  int layers = 3, hidden = 32, heads = 2, head_dim = 8, inter = 48, kernel = 5, expansion = 2;
  int context = 4, max_pos = 5, self_cond = 2;
  // An empty list leaves the key out of the file altogether; see write_keys.
  std::vector<int32_t> subsample = {1};
  int num_mels = 8, n_fft = 256, win = 256, hop = 160;
  ggml_type matrix_type = GGML_TYPE_F32;
  int32_t constant_token = -1;  // when set, the CTC projection picks this token on every frame
};

// Vocabulary: the blank, then word starts and continuations without vowels, then one word.
constexpr int32_t kBlank = 0;
// 1 blank, 17 word starts, 17 continuations and the word make 36 tokens, so word_token() is 35. A
// token's position here is its id, so the word has to stay last.
inline std::vector<std::string> vocab() {
  std::vector<std::string> v{"<blank>"};
  for (const char* c : {"b", "c", "d", "f", "g", "j", "k", "l", "n", "p", "q", "s", "t", "v", "w", "x", "z"})
    v.push_back(std::string("\xE2\x96\x81") + c);
  for (const char* c : {"b", "c", "d", "f", "g", "k", "p", "q", "t", "x", "z", "s", "n", "l", "v", "w", "j"})
    v.push_back(c);
  // The literal is split because a hex escape takes in every hex digit after it: joined up, the
  // "de" of the word would become part of the \x81 escape.
  v.push_back("\xE2\x96\x81" "derizur");
  return v;
}
inline int32_t vocab_size() { return int32_t(vocab().size()); }
inline int32_t word_token() { return vocab_size() - 1; }

using KeyEdit = std::function<void(gguf_context*)>;

// The edit runs after every key and the tokenizer are written, so it can overwrite or remove
// whatever it likes.
inline void write_keys(vocrin_kit::ModelWriter& w, const Geometry& g, const KeyEdit& edit = {}) {
  namespace key = vocrin::granite5_ctc::key;
  w.set_str("general.architecture", "granite_speech5_ctc");
  auto u = [&](const char* k, int v) { vocrin_kit::set_int(w, k, v); };
  u(key::kNLayers, g.layers);
  u(key::kHidden, g.hidden);
  u(key::kNHeads, g.heads);
  u(key::kHeadDim, g.head_dim);
  u(key::kIntermediate, g.inter);
  // 8 mels give an input width of 32. hparams_of repeats this product for the tensor shapes, so
  // change both together.
  u(key::kInputDim, g.num_mels * 4);
  u(key::kOutputDim, vocab_size());
  u(key::kConvKernelSize, g.kernel);
  u(key::kConvExpansion, g.expansion);
  u(key::kContextSize, g.context);
  u(key::kMaxPosEmb, g.max_pos);
  u(key::kSelfCondLayer, g.self_cond);
  if (!g.subsample.empty())
    gguf_set_arr_data(w.gguf(), key::kSubsampleLayers, GGUF_TYPE_INT32, g.subsample.data(), g.subsample.size());
  u(key::kBlankId, kBlank);
  w.set_str(key::kFrontendType, "logmel");
  u(key::kFrontendSampleRate, 16000);
  u(key::kFrontendNumMels, g.num_mels);
  u(key::kFrontendNFft, g.n_fft);
  u(key::kFrontendWinLength, g.win);
  u(key::kFrontendHopLength, g.hop);
  u(key::kFrontendDeltaWinLength, 3);
  u(key::kFrontendStackFactor, 2);
  w.set_str(key::kFrontendWindow, "hann_periodic");
  w.set_str(key::kFrontendNormalize, "per_utterance");
  w.set_f32(key::kFrontendDither, 0.0f);
  w.set_f32(key::kFrontendLogmelFloorDb, -80.0f);
  vocrin_kit::write_tokenizer(w, "unigram", vocab());
  if (edit) edit(w.gguf());
}

// Carries the sizes for table_widths. Context, self-conditioning layer and subsampling are not
// copied.
inline vocrin::granite5_ctc::HParams hparams_of(const Geometry& g) {
  vocrin::granite5_ctc::HParams hp;
  hp.n_layers = g.layers, hp.hidden = g.hidden, hp.n_heads = g.heads, hp.head_dim = g.head_dim;
  hp.intermediate = g.inter, hp.input_dim = g.num_mels * 4, hp.output_dim = vocab_size();
  hp.conv_kernel_size = g.kernel, hp.conv_expansion = g.expansion, hp.max_pos_emb = g.max_pos;
  hp.num_mels = g.num_mels, hp.n_fft = g.n_fft, hp.win_length = g.win;
  return hp;
}

// Every weight seeded by name: a periodic Hann window, a non-negative filterbank, batch-norm
// statistics with positive variances.
inline void write_weights(vocrin_kit::ModelWriter& w, const Geometry& g, const std::set<std::string>& leave_out = {}) {
  const auto tensors =
      vocrin::granite5_ctc::weight_table().list(vocrin::granite5_ctc::table_widths(hparams_of(g)));
  tivok::test::TinyModel m;
  m.seed = w.seed();
  m.matrix_type = g.matrix_type;
  // Convolutions follow the matrix type for F16 alone; with a quantized matrix type they stay F32.
  m.conv_type = g.matrix_type == GGML_TYPE_F16 ? GGML_TYPE_F16 : GGML_TYPE_F32;
  m.leave_out = leave_out;
  m.values["frontend.mel_filterbank"] = [](const auto&, std::vector<float> v) {
    for (float& x : v) x = std::fabs(x) * 0.05f;
    return v;
  };
  m.values["frontend.window"] = [](const auto&, std::vector<float> v) {
    const size_t n = v.size();
    // Dividing by n and not n - 1 makes the window periodic: with n = 256 the peak of 1 falls on
    // sample 128 and the closing zero is left off.
    for (size_t i = 0; i < n; ++i) v[i] = float(0.5 - 0.5 * std::cos(2.0 * M_PI * double(i) / double(n)));
    return v;
  };
  for (int i = 0; i < g.layers; ++i) {
    auto name = [&](const char* leaf) { return vocrin::layer_tensor_name(vocrin::tensor::kEncBlock, i, leaf); };
    m.values[name("conv.bn.running_var")] = [](const auto&, std::vector<float> v) {
      // Keeps each variance at 0.5 or more, so dividing by its square root stays finite.
      for (float& x : v) x = 0.5f + 5.0f * std::fabs(x);
      return v;
    };
    m.values[name("conv.bn.weight")] = [](const auto&, std::vector<float> v) {
      // Moves the batch-norm gains from around zero to around one, so the normalised signal isn't
      // mostly cancelled.
      for (float& x : v) x += 1.0f;
      return v;
    };
  }
  m.scale["enc.ctc_proj.weight"] = 1.0f;
  // With zero weights the logits equal the bias whatever the audio holds: 10 for the chosen token
  // and 0 for the rest. Token 0, the blank, can be chosen too, which is why the unset value is -1.
  if (g.constant_token >= 0) {
    m.values["enc.ctc_proj.weight"] = [](const auto&, std::vector<float> v) {
      return std::vector<float>(v.size(), 0.0f);
    };
    m.values["enc.ctc_proj.bias"] = [k = g.constant_token](const auto&, std::vector<float> v) {
      for (size_t i = 0; i < v.size(); ++i) v[i] = int32_t(i) == k ? 10.0f : 0.0f;
      return v;
    };
  }
  tivok::test::write_tensors(w, tensors, m);
}

inline std::string write_model(const std::string& name, const Geometry& g = {}, uint32_t seed = 7,
                               const KeyEdit& edit = {}, const std::set<std::string>& leave_out = {}) {
  vocrin_kit::ModelWriter w(seed);
  write_keys(w, g, edit);
  write_weights(w, g, leave_out);
  const std::string path = vocrin_kit::temp_file(name);
  // An empty string means the write failed.
  return w.write(path) ? path : std::string();
}

// A model that writes the one word "derizur".
inline std::string write_word_model(const std::string& name, uint32_t seed = 7) {
  Geometry g;
  g.constant_token = word_token();
  return write_model(name, g, seed);
}

using Loaded = vocrin_kit::Loaded<vocrin::granite5_ctc::Granite5CtcModel, vocrin::granite5_ctc::Granite5CtcSession>;

inline void open(Loaded* l, const std::string& path) { vocrin_kit::open_cpu(&l->model, &l->session, path); }

using vocrin_kit::chirp;

}  // namespace granite5_ctc_test
