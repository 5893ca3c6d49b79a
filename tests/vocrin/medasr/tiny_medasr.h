/*
 * Turns a Geometry into a complete model file and opens it on the CPU. write_model runs
 * write_keys, then write_weights on one ModelWriter, and open loads the resulting path into a
 * Loaded with its model and session. The same Geometry feeds the keys and, through hparams_of, the
 * tensor widths, so the two agree unless a KeyEdit changes a key on purpose. The seed fixes the
 * weights, which lets a test write the same network twice, for instance once for the library and
 * once for the reference.
 */
#pragma once
// Tiny random MedASR models for tests, in GGUF, written from the family's weight table.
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
#include "medasr/medasr.h"
#include "medasr/medasr_names.h"
#include "support/tiny_model.h"

namespace medasr_test {

// The defaults make a file that loads. heads must divide hidden, and the mel count serves both the
// encoder and the frontend, which the load compares.
struct Geometry {
  int layers = 2, hidden = 32, heads = 2, inter = 64, conv_kernel = 4;
  int num_mels = 16, sub_kernel = 3, sub_channels = 24, max_pos = 4096, hop = 160;
  float ff_w0 = 1.0f, ff_w1 = 0.5f, conv_w0 = 1.0f, conv_w1 = 1.0f;
  ggml_type matrix_type = GGML_TYPE_F32;
  int32_t constant_token = -1;  // when set, the CTC projection picks this token on every frame
  bool zero_variance = false;   // block 0's first batch-norm channel has a running variance of 0
};

// Vocabulary: the blank, three specials, then word starts and continuations without vowels.
constexpr int32_t kBlank = 0, kFirstWord = 4;
// 39 entries: ids 0 to 3 are the blank and the specials, 4 to 20 word starts, 21 to 37
// continuations, and 38 a whole word. The bytes E2 96 81 are U+2581, the word-start mark that
// decodes to a space.
inline std::vector<std::string> vocab() {
  std::vector<std::string> v{"<epsilon>", "<s>", "</s>", "<unk>"};
  for (const char* c : {"b", "c", "d", "f", "g", "j", "k", "l", "n", "p", "q", "s", "t", "v", "w", "x", "z"})
    v.push_back(std::string("\xE2\x96\x81") + c);
  for (const char* c : {"b", "c", "d", "f", "g", "k", "p", "q", "t", "x", "z", "s", "n", "l", "v", "w", "j"})
    v.push_back(c);
  // The literal is split because a hex escape takes in any hex digits that follow: joined, the d
  // and e of the word would become part of \x81.
  v.push_back("\xE2\x96\x81" "derizur");
  return v;
}
inline int32_t vocab_size() { return int32_t(vocab().size()); }
// Relies on the whole word staying the last entry of vocab().
inline int32_t word_token() { return vocab_size() - 1; }

using KeyEdit = std::function<void(gguf_context*)>;

inline void write_keys(vocrin_kit::ModelWriter& w, const Geometry& g, const KeyEdit& edit = {}) {
  namespace key = vocrin::medasr::key;
  w.set_str("general.architecture", "medasr");
  auto u = [&](const char* k, int v) { vocrin_kit::set_int(w, k, v); };
  u(key::kNLayers, g.layers);
  u(key::kHidden, g.hidden);
  u(key::kNHeads, g.heads);
  u(key::kNKvHeads, g.heads);
  // Integer division: 3 heads on a width of 32 write 10 here, and the load then refuses the file
  // for its head count.
  u(key::kHeadDim, g.hidden / g.heads);
  u(key::kIntermediate, g.inter);
  w.set_str(key::kHiddenAct, "silu");
  u(key::kConvKernel, g.conv_kernel);
  w.set_f32(key::kConvResidualW0, g.conv_w0);
  w.set_f32(key::kConvResidualW1, g.conv_w1);
  w.set_f32(key::kFfResidualW0, g.ff_w0);
  w.set_f32(key::kFfResidualW1, g.ff_w1);
  w.set_f32(key::kLayerNormEps, 1e-5f);
  u(key::kMaxPosEmb, g.max_pos);
  w.set_f32(key::kBatchNormMomentum, 0.1f);
  w.set_f32(key::kRopeTheta, 10000.0f);
  w.set_str(key::kRopeType, "default");
  u(key::kNumMelBins, g.num_mels);
  u(key::kSubKernel, g.sub_kernel);
  u(key::kSubStride, 2);
  u(key::kSubChannels, g.sub_channels);
  u(key::kSubNLayers, 2);
  u(key::kVocabSize, vocab_size());
  u(key::kBlankId, kBlank);
  w.set_str(key::kFrontendType, "mel");
  u(key::kFrontendSampleRate, 16000);
  u(key::kFrontendNumMels, g.num_mels);
  u(key::kFrontendNFft, 512);
  u(key::kFrontendWinLength, 400);
  u(key::kFrontendHopLength, g.hop);
  w.set_str(key::kFrontendWindow, "hann");
  w.set_str(key::kFrontendNormalize, "none");
  w.set_str(key::kFrontendPadMode, "none");
  w.set_str(key::kFrontendMelNorm, "slaney");
  w.set_f32(key::kFrontendLogClampMin, 1e-6f);
  w.set_f32(key::kFrontendMelLowerHz, 125.0f);
  w.set_f32(key::kFrontendMelUpperHz, 7500.0f);
  vocrin_kit::write_tokenizer(w, "unigram", vocab());
  // Runs last, so an edit can replace or remove any key written above.
  if (edit) edit(w.gguf());
}

// Fills in what the weight table needs for its tensor widths; the rest, such as heads and residual
// weights, keeps the defaults of Hparams. The 512 and 400 repeat the FFT and window lengths of
// write_keys and must change together with them.
inline vocrin::medasr::Hparams hparams_of(const Geometry& g) {
  vocrin::medasr::Hparams hp;
  hp.n_layers = g.layers, hp.hidden = g.hidden, hp.intermediate = g.inter, hp.conv_kernel = g.conv_kernel;
  hp.num_mels = hp.num_mel_bins = g.num_mels, hp.n_fft = 512, hp.win_length = 400;
  hp.sub_kernel = g.sub_kernel, hp.sub_channels = g.sub_channels, hp.vocab_size = vocab_size();
  return hp;
}

// Every weight seeded by name: a non-negative filterbank, a Hann window, batch-norm statistics
// with positive variances.
inline void write_weights(vocrin_kit::ModelWriter& w, const Geometry& g, const std::set<std::string>& leave_out = {}) {
  const auto tensors = vocrin::medasr::weight_table().list(vocrin::medasr::table_widths(hparams_of(g)));
  tivok::test::TinyModel m;
  m.seed = w.seed();
  m.matrix_type = g.matrix_type;
  // Convolutions follow the matrices to F16 only; with Q8_0 matrices they stay F32.
  m.conv_type = g.matrix_type == GGML_TYPE_F16 ? GGML_TYPE_F16 : GGML_TYPE_F32;
  m.leave_out = leave_out;
  m.values["frontend.mel_filterbank"] = [](const auto&, std::vector<float> v) {
    for (float& x : v) x = std::fabs(x) * 0.02f;
    return v;
  };
  m.values["frontend.window"] = [](const auto&, std::vector<float> v) {
    const size_t n = v.size();
    // The symmetric form, divided by n - 1: with 400 values both the first and the last are 0.
    for (size_t i = 0; i < n; ++i) v[i] = float(0.5 - 0.5 * std::cos(2.0 * M_PI * double(i) / double(n - 1)));
    return v;
  };
  for (int i = 0; i < g.layers; ++i) {
    auto name = [&](const char* leaf) { return vocrin::layer_tensor_name(vocrin::tensor::kEncBlock, i, leaf); };
    // zero is captured by value because the lambda is stored and runs in write_tensors, after this
    // loop has ended. Variances are at least 0.5, apart from the one channel that zero_variance
    // sets to 0.
    m.values[name("conv_bn.running_var")] = [zero = g.zero_variance && i == 0](const auto&, std::vector<float> v) {
      for (float& x : v) x = 0.5f + 5.0f * std::fabs(x);
      if (zero) v[0] = 0.0f;
      return v;
    };
    m.values[name("conv_bn.weight")] = [](const auto&, std::vector<float> v) {
      for (float& x : v) x += 1.0f;
      return v;
    };
  }
  m.scale["ctc.proj.weight"] = 1.0f;
  // With zero weights the projection returns its bias, 10 for the chosen token and 0 for the
  // others, so the encoder's output no longer affects the argmax.
  if (g.constant_token >= 0) {
    m.values["ctc.proj.weight"] = [](const auto&, std::vector<float> v) { return std::vector<float>(v.size(), 0.0f); };
    m.values["ctc.proj.bias"] = [k = g.constant_token](const auto&, std::vector<float> v) {
      for (size_t i = 0; i < v.size(); ++i) v[i] = int32_t(i) == k ? 10.0f : 0.0f;
      return v;
    };
  }
  // Comes last because it reads the overrides collected in m.
  tivok::test::write_tensors(w, tensors, m);
}

// Returns the path of the written file, or an empty string when the write fails. The writer's seed
// also reaches the weights, so files with equal geometry and seed hold equal tensors, and a
// changed matrix_type stores the same values in another format.
inline std::string write_model(const std::string& name, const Geometry& g = {}, uint32_t seed = 7,
                               const KeyEdit& edit = {}, const std::set<std::string>& leave_out = {}) {
  vocrin_kit::ModelWriter w(seed);
  write_keys(w, g, edit);
  write_weights(w, g, leave_out);
  const std::string path = vocrin_kit::temp_file(name);
  return w.write(path) ? path : std::string();
}

using Loaded = vocrin_kit::Loaded<vocrin::medasr::MedAsrModel, vocrin::medasr::MedAsrSession>;

inline void open(Loaded* l, const std::string& path) { vocrin_kit::open_cpu(&l->model, &l->session, path); }

using vocrin_kit::chirp;

}  // namespace medasr_test
