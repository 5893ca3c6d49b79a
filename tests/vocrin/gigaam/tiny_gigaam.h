/*
 * Turns a Geometry into a small model file and opens it on the CPU. write_model sends one
 * ModelWriter first through write_keys, for the metadata and tokenizer, and then through
 * write_weights, for the tensors. The values depend on the writer's seed and the tensor names, so
 * a second file with the same seed and Geometry, such as a reference case, holds the same weights.
 * Keys and tensor shapes come from the same Geometry by separate routes, so a new size belongs in
 * both write_keys and hparams_of. Key edits and left-out tensors produce files that the load
 * should refuse.
 */
#pragma once
// Tiny random GigaAM models for tests, in GGUF, written from the family's weight tables.
#include <gguf.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "gigaam/gigaam.h"
#include "gigaam/gigaam_names.h"
#include "kit/family_keys.h"
#include "kit/kit.h"
#include "kit/loaded.h"
#include "support/tiny_model.h"

namespace gigaam_test {

using vocrin::gigaam::HeadKind;

// The defaults satisfy the load's checks: 32 is divisible by 2 heads, the convolution kernel is
// odd and the window is no longer than the FFT. A test that changes one size has to keep these
// relations unless it wants a refusal.
struct Geometry {
  HeadKind head = HeadKind::ctc;
  int layers = 2, d_model = 32, heads = 2, d_ff = 64, conv_kernel = 5, subs_kernel = 5;
  int num_mels = 16, n_fft = 320, win = 320, hop = 160;
  int pred_hidden = 24, joint_hidden = 20;
  ggml_type matrix_type = GGML_TYPE_F32;
  // When set, the head writes this token once: on every frame (CTC) or at the first frame (RNN-T).
  int32_t constant_token = -1;
  bool strong_joint = false;  // larger predictor and joint weights: frames that emit several tokens
  // When set, the front end's window (win values) and filterbank (num_mels rows of n_fft / 2 + 1).
  std::vector<float> window, filterbank;
};

// Vocabulary: word starts and continuations without vowels, then one word; the blank follows as
// the last class.
inline std::vector<std::string> vocab() {
  // The ids follow from the order: 0 is the unknown piece, 1 to 17 are word starts, 18 to 34
  // continuations and 35 the whole word.
  std::vector<std::string> v{"<unk>"};
  for (const char* c : {"b", "c", "d", "f", "g", "j", "k", "l", "n", "p", "q", "s", "t", "v", "w", "x", "z"})
    v.push_back(std::string("\xE2\x96\x81") + c);
  for (const char* c : {"b", "c", "d", "f", "g", "k", "p", "q", "t", "x", "z", "s", "n", "l", "v", "w", "j"})
    v.push_back(c);
  // The literal is split because a hex escape takes in all hex digits that follow. Joined, the
  // "de" of the word would become part of the last escape.
  v.push_back("\xE2\x96\x81" "derizur");
  return v;
}
// 36 pieces plus the blank make 37 classes, so the blank is 36 and the whole word 35.
inline int32_t classes() { return int32_t(vocab().size()) + 1; }
inline int32_t blank() { return classes() - 1; }
inline int32_t word_token() { return int32_t(vocab().size()) - 1; }

using KeyEdit = std::function<void(gguf_context*)>;

inline void write_keys(vocrin_kit::ModelWriter& w, const Geometry& g, const KeyEdit& edit = {}) {
  namespace key = vocrin::gigaam::key;
  w.set_str("general.architecture", "gigaam");
  auto u = [&](const char* k, int v) { vocrin_kit::set_int(w, k, v); };
  const bool ctc = g.head == HeadKind::ctc;
  w.set_str(key::kHeadKind, ctc ? "ctc" : "rnnt");
  u(key::kNLayers, g.layers);
  u(key::kDModel, g.d_model);
  u(key::kNHeads, g.heads);
  u(key::kDFf, g.d_ff);
  u(key::kConvKernel, g.conv_kernel);
  u(key::kSubsamplingFactor, 4);
  u(key::kSubsKernelSize, g.subs_kernel);
  u(key::kPosEmbMaxLen, 5000);
  // The band count is stored twice, here and among the front-end keys, and the load refuses a file
  // where the two differ.
  u(key::kFeatIn, g.num_mels);
  w.set_str(key::kSelfAttentionModel, "rotary");
  w.set_str(key::kConvNormType, "layer_norm");
  // Only the chosen head's keys are written, so each file also shows that the load does not ask
  // for the other head's.
  if (ctc) {
    u(key::kHeadFeatIn, g.d_model);
    u(key::kHeadNumClasses, classes());
  } else {
    u(key::kPredHidden, g.pred_hidden);
    u(key::kPredNLayers, 1);
    // The predictor's vocabulary includes the blank and must equal the joint's class count, or the
    // load refuses the file.
    u(key::kPredVocab, classes());
    u(key::kJointHidden, g.joint_hidden);
    u(key::kJointNumClasses, classes());
    w.set_str(key::kJointActivation, "relu");
  }
  w.set_str(key::kFrontendType, "gigaam");
  u(key::kFrontendNumMels, g.num_mels);
  u(key::kFrontendSampleRate, 16000);
  u(key::kFrontendNFft, g.n_fft);
  u(key::kFrontendWinLength, g.win);
  u(key::kFrontendHopLength, g.hop);
  w.set_str(key::kFrontendWindow, "hann");
  w.set_str(key::kFrontendNormalize, "none");
  w.set_f32(key::kFrontendDither, 0.0f);
  w.set_f32(key::kFrontendPreEmphasis, 0.0f);
  w.set_f32(key::kFrontendFMin, 0.0f);
  w.set_f32(key::kFrontendFMax, 8000.0f);
  w.set_str(key::kFrontendMelNorm, "htk");
  w.set_f32(key::kFrontendLogClampMin, 1e-9f);
  w.set_f32(key::kFrontendLogClampMax, 1e9f);
  vocrin_kit::write_tokenizer(w, "unigram", vocab());
  // The edit comes last so that it sees the complete set of keys and its changes are not
  // overwritten.
  if (edit) edit(w.gguf());
}

// Fills in what the weight table needs for its shapes. The head count and hop length are not
// copied, so a Geometry with 0 heads can still be written and reach the load's own check.
inline vocrin::gigaam::Hparams hparams_of(const Geometry& g) {
  vocrin::gigaam::Hparams hp;
  hp.head_kind = g.head;
  hp.n_layers = g.layers, hp.d_model = g.d_model, hp.d_ff = g.d_ff, hp.conv_kernel = g.conv_kernel;
  hp.subs_kernel_size = g.subs_kernel, hp.feat_in = hp.num_mels = g.num_mels, hp.n_fft = g.n_fft;
  hp.win_length = g.win;
  hp.head_num_classes = classes();
  hp.pred_hidden = g.pred_hidden, hp.pred_n_layers = 1, hp.pred_vocab = classes(), hp.joint_hidden = g.joint_hidden;
  hp.joint_num_classes = classes();
  return hp;
}

// Every weight seeded by name: a periodic Hann window, a non-negative filterbank; a scripted head
// when `constant_token` is set.
inline void write_weights(vocrin_kit::ModelWriter& w, const Geometry& g, const std::set<std::string>& leave_out = {}) {
  const auto tensors = vocrin::gigaam::weight_table(g.head).list(vocrin::gigaam::table_widths(hparams_of(g)));
  tivok::test::TinyModel m;
  m.seed = w.seed();
  m.matrix_type = g.matrix_type;
  // Convolution kernels follow the matrices to F16 but not to a quantized type: with Q8_0 matrices
  // they stay F32.
  m.conv_type = g.matrix_type == GGML_TYPE_F16 ? GGML_TYPE_F16 : GGML_TYPE_F32;
  m.leave_out = leave_out;
  m.values["frontend.mel_filterbank"] = [](const auto&, std::vector<float> v) {
    for (float& x : v) x = std::fabs(x) * 0.2f;
    return v;
  };
  // Dividing by n and not by n - 1 makes the window periodic: for 320 values it starts at 0,
  // reaches 1 at index 160 and does not return to 0 at the end.
  m.values["frontend.window"] = [](const auto&, std::vector<float> v) {
    const size_t n = v.size();
    for (size_t i = 0; i < n; ++i) v[i] = float(0.5 - 0.5 * std::cos(2.0 * M_PI * double(i) / double(n)));
    return v;
  };
  // These must come after the generated window and filterbank, whose entries they replace. The
  // given vectors need the full size of their tensors.
  if (!g.window.empty()) m.values["frontend.window"] = [v = g.window](const auto&, std::vector<float>) { return v; };
  if (!g.filterbank.empty())
    m.values["frontend.mel_filterbank"] = [v = g.filterbank](const auto&, std::vector<float>) { return v; };
  m.scale["head.ctc.weight"] = 1.0f;
  m.scale["joint.out.weight"] = 1.0f;
  // Placed after the default scales, so the joint's output weight goes from 1 to 2.
  if (g.strong_joint) {
    m.scale["pred.embed.weight"] = 2.0f;
    m.scale["joint.pred.weight"] = 1.5f;
    m.scale["joint.out.weight"] = 2.0f;
    m.values["joint.out.bias"] = [](const auto&, std::vector<float> v) {
      v.back() -= 1.0f;  // the blank a little less likely
      return v;
    };
  }
  const int32_t tok = g.constant_token;
  auto zeros = [](const auto&, std::vector<float> v) { return std::vector<float>(v.size(), 0.0f); };
  if (tok >= 0 && g.head == HeadKind::ctc) {
    // With zero weights the scores are the bias, 10 for the token and 0 elsewhere, on every frame.
    // The CTC search merges the repeats, so one token remains.
    m.values["head.ctc.weight"] = zeros;
    m.values["head.ctc.bias"] = [tok](const auto&, std::vector<float> v) {
      for (size_t i = 0; i < v.size(); ++i) v[i] = int32_t(i) == tok ? 10.0f : 0.0f;
      return v;
    };
  } else if (tok >= 0) {
    // The predictor's unit 0 is 0 before any token and about 0.46 after the token; the joint's unit
    // 0 is 1 before and 0 after; the token's score is 5 x that unit against the blank's 2.5.
    const int H = g.pred_hidden, J = g.joint_hidden;
    // With no recurrent weights and no bias, the untouched input gate is sigmoid(0) = 0.5. After
    // the token, the cell is 0.5 x tanh(5), about 0.5, and the output is sigmoid(5) x tanh(0.5),
    // about 0.46.
    m.values["pred.lstm.0.Wh"] = zeros;
    m.values["pred.lstm.0.bias"] = zeros;
    // The rows are grouped by gate, H rows each, with the cell input third and the output gate
    // fourth. For H = 24 the two entries are at 1152 and 1728, both reading embedding value 0.
    m.values["pred.lstm.0.Wx"] = [H](const auto&, std::vector<float> v) {
      std::vector<float> x(v.size(), 0.0f);
      x[size_t(2 * H) * size_t(H)] = 1.0f;  // cell input of unit 0
      x[size_t(3 * H) * size_t(H)] = 1.0f;  // output gate of unit 0
      return x;
    };
    m.values["pred.embed.weight"] = [H, tok](const auto&, std::vector<float> v) {
      std::vector<float> x(v.size(), 0.0f);
      x[size_t(tok) * size_t(H)] = 5.0f;
      return x;
    };
    // The encoder has no say in the joint, so the result does not depend on the audio or on the
    // random encoder weights.
    m.values["joint.enc.weight"] = zeros;
    m.values["joint.enc.bias"] = zeros;
    // After the token the joint's unit is 1 - 10 x 0.46 = -3.6, which the ReLU turns into 0. The
    // blank then wins with 2.5 against 0, and as a blank leaves the predictor's state alone, no
    // later frame emits again.
    m.values["joint.pred.weight"] = [](const auto&, std::vector<float> v) {
      std::vector<float> x(v.size(), 0.0f);
      x[0] = -10.0f;
      return x;
    };
    m.values["joint.pred.bias"] = [](const auto&, std::vector<float> v) {
      std::vector<float> x(v.size(), 0.0f);
      x[0] = 1.0f;
      return x;
    };
    m.values["joint.out.weight"] = [J, tok](const auto&, std::vector<float> v) {
      std::vector<float> x(v.size(), 0.0f);
      x[size_t(tok) * size_t(J)] = 5.0f;
      return x;
    };
    m.values["joint.out.bias"] = [](const auto&, std::vector<float> v) {
      std::vector<float> x(v.size(), 0.0f);
      x.back() = 2.5f;  // the blank
      return x;
    };
  }
  tivok::test::write_tensors(w, tensors, m);
}

// Returns the file's path, or an empty string if writing failed. The seed applies to the weights;
// the keys depend on the geometry and the edit.
inline std::string write_model(const std::string& name, const Geometry& g = {}, uint32_t seed = 7,
                               const KeyEdit& edit = {}, const std::set<std::string>& leave_out = {}) {
  vocrin_kit::ModelWriter w(seed);
  write_keys(w, g, edit);
  write_weights(w, g, leave_out);
  const std::string path = vocrin_kit::temp_file(name);
  return w.write(path) ? path : std::string();
}

// A model that writes the one word "derizur" with the given head.
inline std::string write_word_model(const std::string& name, HeadKind head, uint32_t seed = 7) {
  Geometry g;
  g.head = head;
  g.constant_token = word_token();
  return write_model(name, g, seed);
}

using Loaded = vocrin_kit::Loaded<vocrin::gigaam::GigaamModel, vocrin::gigaam::GigaamSession>;

inline void open(Loaded* l, const std::string& path) { vocrin_kit::open_cpu(&l->model, &l->session, path); }

using vocrin_kit::chirp;

}  // namespace gigaam_test
