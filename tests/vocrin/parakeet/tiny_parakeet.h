/*
 * Turns one Geometry into a model file: write_keys stores it as metadata, and hparams_of hands the
 * same sizes to the weight table, which lists the tensors to fill. write_model runs the steps in
 * order, keys, weights, then the caller's edit, and returns the path that open loads on the CPU.
 * The vocabulary links the two halves, since its size sets the tokenizer, pred_vocab and
 * n_classes, and its last entry is the blank. A setting that changes a tensor's shape therefore
 * has to appear in both write_keys and hparams_of, or the file's keys and tensors disagree.
 */
#pragma once
// Tiny random Parakeet models for tests, in GGUF, written from the family's weight table.
#include <gguf.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "core/backend_select.h"
#include "kit/family_keys.h"
#include "kit/kit.h"
#include "kit/loaded.h"
#include "parakeet/parakeet_family.h"
#include "parakeet/parakeet_names.h"
#include "support/tiny_model.h"

namespace parakeet_test {

using vocrin::parakeet::AttContextStyle;
using vocrin::parakeet::ConvNormType;
using vocrin::parakeet::ParakeetHeadKind;

// The defaults give a small TDT model. d has to divide by heads, here 32 / 2 = 16 per head, and an
// odd kernel such as 9 has the same reach on both sides of a frame.
struct Geometry {
  ParakeetHeadKind head = ParakeetHeadKind::tdt;
  int d = 32, heads = 2, layers = 2, ffn = 64, kernel = 9, channels = 8, mels = 80;
  int pred_hidden = 16, pred_layers = 1, joint = 24;
  std::string joint_activation = "relu";
  std::vector<int32_t> durations{0, 1, 2, 3, 4};
  bool use_bias = true, xscaling = true;
  ConvNormType norm = ConvNormType::batch_norm;
  AttContextStyle style = AttContextStyle::regular;
  int att_left = -1, att_right = -1;
  int prompts = 0;  // > 0: a prompt MLP over that many prompts
  bool speaker_kernel = false, background_kernel = false;
  ggml_type matrix_type = GGML_TYPE_F32;
  ggml_type conv_type = GGML_TYPE_F32;
  float blank_bias = 0.0f;  // added to the blank's joint output bias
  int vocab = 0;            // > 37: the fixture's pieces, then made-up word starts, the blank last
  std::string normalize = "per_feature";
  int conv_left = -1, conv_right = -1;  // written when either is 0 or more
  int sampling_frames_first = 0;        // written when above 0
  std::vector<int32_t> att_choices;     // (left, right) pairs; written when not empty
  std::vector<int32_t> chunk_left{1}, chunk_chunk{1}, chunk_right{1};  // chunked_limited_with_rc menus
};

// Vocabulary: an unknown piece, word starts and continuations without vowels, one language tag,
// and the blank last (the transducers' class V - 1).
inline std::vector<std::string> vocab() {
  // The order fixes the ids: <unk> is 0, the 17 word starts are 1 to 17, the 17 continuations 18
  // to 34, the tag 35 and the blank 36. kTag and kBlank repeat the last two, so a piece added here
  // has to move them as well.
  std::vector<std::string> v{"<unk>"};
  for (const char* c : {"b", "c", "d", "f", "g", "j", "k", "l", "n", "p", "q", "s", "t", "v", "w", "x", "z"})
    v.push_back(std::string("\xE2\x96\x81") + c);
  for (const char* c : {"b", "c", "d", "f", "g", "k", "p", "q", "t", "x", "z", "s", "n", "l", "v", "w", "j"})
    v.push_back(c);
  v.push_back("<en-US>");
  v.push_back("<blk>");
  return v;
}
inline int32_t vocab_size() { return int32_t(vocab().size()); }

inline std::vector<std::string> vocab_of(const Geometry& g) {
  std::vector<std::string> v = vocab();
  // A size of 37 or less, the default 0 included, keeps the fixture's list unchanged.
  if (g.vocab <= int(v.size())) return v;
  const std::string blank = v.back();
  // The blank comes off so that the made-up pieces go before it. Their names carry their own index
  // and stay distinct: with g.vocab = 40, w36, w37 and w38 are added and the blank lands at 39.
  v.pop_back();
  while (int(v.size()) < g.vocab - 1) v.push_back("\xE2\x96\x81w" + std::to_string(v.size()));
  v.push_back(blank);
  return v;
}
inline int32_t vocab_size(const Geometry& g) { return int32_t(vocab_of(g).size()); }
// kTag also holds for an enlarged vocabulary; kBlank does not, as the blank is then at
// vocab_size(g) - 1.
constexpr int32_t kTag = 35, kBlank = 36;  // indices in vocab()

inline const char* style_name(AttContextStyle s) {
  switch (s) {
    case AttContextStyle::chunked_limited: return "chunked_limited";
    case AttContextStyle::chunked_limited_with_rc: return "chunked_limited_with_rc";
    default: return "regular";
  }
}

inline void write_keys(vocrin_kit::ModelWriter& w, const Geometry& g) {
  namespace key = vocrin::parakeet::key;
  auto u = [&](const char* k, int v) { vocrin_kit::set_int(w, k, v); };
  w.set_str("general.architecture", "parakeet");
  w.set_str(key::kHeadKind, g.head == ParakeetHeadKind::ctc ? "ctc" : g.head == ParakeetHeadKind::rnnt ? "rnnt" : "tdt");
  u(key::kNLayers, g.layers);
  u(key::kDModel, g.d);
  u(key::kNHeads, g.heads);
  u(key::kDFf, g.ffn);
  u(key::kConvKernel, g.kernel);
  u(key::kSubsamplingFactor, 8);
  u(key::kSubsamplingChannels, g.channels);
  u(key::kPosEmbMaxLen, 5000);
  w.set_bool(key::kUseBias, g.use_bias);
  w.set_bool(key::kXscaling, g.xscaling);
  // Stored as a signed value, because -1 is the default on both sides.
  w.set_i32(key::kAttContextLeft, g.att_left);
  w.set_i32(key::kAttContextRight, g.att_right);
  w.set_str(key::kAttContextStyle, style_name(g.style));
  w.set_str(key::kConvNormType, g.norm == ConvNormType::layer_norm ? "layer_norm" : "batch_norm");
  if (g.style == AttContextStyle::chunked_limited_with_rc) {
    gguf_set_arr_data(w.gguf(), key::kAttChunkLeftChoices, GGUF_TYPE_INT32, g.chunk_left.data(), g.chunk_left.size());
    gguf_set_arr_data(w.gguf(), key::kAttChunkChunkChoices, GGUF_TYPE_INT32, g.chunk_chunk.data(),
                      g.chunk_chunk.size());
    gguf_set_arr_data(w.gguf(), key::kAttChunkRightChoices, GGUF_TYPE_INT32, g.chunk_right.data(),
                      g.chunk_right.size());
  }
  // One side that is set is enough to write both keys, so the other may go out as -1.
  if (g.conv_left >= 0 || g.conv_right >= 0) {
    w.set_i32(key::kConvContextLeft, g.conv_left);
    w.set_i32(key::kConvContextRight, g.conv_right);
  }
  if (g.sampling_frames_first > 0) w.set_i32(key::kSamplingFramesFirst, g.sampling_frames_first);
  if (!g.att_choices.empty())
    gguf_set_arr_data(w.gguf(), key::kAttContextSizeChoices, GGUF_TYPE_INT32, g.att_choices.data(),
                      g.att_choices.size());
  if (g.head != ParakeetHeadKind::ctc) {
    u(key::kPredHidden, g.pred_hidden);
    u(key::kPredLayers, g.pred_layers);
    u(key::kPredVocab, vocab_size(g));
    u(key::kJointHidden, g.joint);
    // The TDT joint has one extra output per duration, 5 by default, after its token classes;
    // RNN-T has none.
    u(key::kJointExtraOutputs, g.head == ParakeetHeadKind::tdt ? int(g.durations.size()) : 0);
    w.set_str(key::kJointActivation, g.joint_activation.c_str());
    if (g.head == ParakeetHeadKind::tdt)
      gguf_set_arr_data(w.gguf(), key::kTdtDurations, GGUF_TYPE_INT32, g.durations.data(), g.durations.size());
  }
  w.set_str(key::kFrontendType, "mel");
  u(key::kFrontendNumMels, g.mels);
  u(key::kFrontendSampleRate, 16000);
  // At 16 kHz the window of 400 samples lasts 25 ms and fits into the FFT of 512. The hop of 160
  // is 10 ms, so subsampling by 8 leaves one encoder frame per 80 ms.
  u(key::kFrontendNFft, 512);
  u(key::kFrontendWinLength, 400);
  u(key::kFrontendHopLength, 160);
  w.set_str(key::kFrontendWindow, "hann");
  w.set_str(key::kFrontendNormalize, g.normalize);
  w.set_f32(key::kFrontendDither, 1e-5f);
  w.set_f32(key::kFrontendPreEmphasis, 0.97f);
  w.set_f32(key::kFrontendFMin, 0.0f);
  // Half the sample rate, the highest frequency that 16 kHz audio can hold.
  w.set_f32(key::kFrontendFMax, 8000.0f);
  if (g.prompts > 0) {
    u(key::kPromptNum, g.prompts);
    u(key::kPromptHidden, 16);
    w.set_str(key::kPromptField, "target_lang");
    w.set_str(key::kPromptActivation, "relu");
    const char* locales[] = {"en-US", "de-DE"};
    gguf_set_arr_str(w.gguf(), key::kPromptLocales, locales, 2);
    // The two locales point at prompts 0 and 1, so g.prompts has to be at least 2 for both to be
    // in range.
    const int32_t idx[] = {0, 1};
    gguf_set_arr_data(w.gguf(), key::kPromptIndices, GGUF_TYPE_INT32, idx, 2);
  }
  if (g.speaker_kernel) {
    // Layer 0 alone gets a speaker kernel. The background flag is written inside this block, so
    // background_kernel without speaker_kernel leaves no key in the file.
    const int32_t layer0[] = {0};
    gguf_set_arr_data(w.gguf(), key::kSpkKernelLayers, GGUF_TYPE_INT32, layer0, 1);
    w.set_str(key::kSpkKernelType, "ff");
    w.set_bool(key::kAddBgSpkKernel, g.background_kernel);
  }
  // fr-FR is listed as a language but has no entry among the prompt locales above.
  if (g.prompts > 0) vocrin_kit::write_languages(w, {"en-US", "de-DE", "fr-FR"});
  else vocrin_kit::write_languages(w, {"en"});
  vocrin_kit::write_tokenizer(w, "bpe", vocab_of(g));
}

// The sizes the weight table reads.
inline vocrin::parakeet::ParakeetHParams hparams_of(const Geometry& g) {
  // Settings that are not copied here, such as xscaling, reach the model through its keys alone.
  vocrin::parakeet::ParakeetHParams hp;
  hp.head_kind = g.head;
  hp.n_layers = g.layers;
  hp.d_model = g.d;
  hp.n_heads = g.heads;
  hp.d_ff = g.ffn;
  hp.conv_kernel = g.kernel;
  // Has to equal the factor that write_keys stores; the same goes for prompt_hidden below.
  hp.subsampling_factor = 8;
  hp.subsampling_channels = g.channels;
  hp.num_mels = g.mels;
  hp.use_bias = g.use_bias;
  hp.conv_norm_type = g.norm;
  hp.att_context_style = g.style;
  hp.pred_hidden = g.pred_hidden;
  hp.pred_layers = g.pred_layers;
  hp.pred_vocab = vocab_size(g);
  hp.joint_hidden = g.joint;
  hp.joint_extra_outputs = g.head == ParakeetHeadKind::tdt ? int(g.durations.size()) : 0;
  // The blank counts as a class, which makes 37 by default.
  hp.n_classes = vocab_size(g);
  hp.prompt_enabled = g.prompts > 0;
  hp.num_prompts = g.prompts;
  hp.prompt_hidden = 16;
  hp.spk_kernels_enabled = g.speaker_kernel;
  hp.add_bg_spk_kernel = g.background_kernel;
  return hp;
}

inline std::vector<vocrin::TableTensor> tensors_of(const Geometry& g) {
  const auto hp = hparams_of(g);
  return vocrin::parakeet::weight_table(hp).list(vocrin::parakeet::table_widths(hp));
}

// Every weight of the table, seeded by name: running variances positive, the joint's output
// scaled up so that tokens beat the blank now and then.
inline void write_weights(vocrin_kit::ModelWriter& w, const Geometry& g, tivok::test::TinyModel m) {
  // m is a copy, so the types and callbacks added here do not reach the caller's TinyModel.
  m.matrix_type = g.matrix_type;
  m.conv_type = g.conv_type;
  const auto tensors = tensors_of(g);
  for (const auto& t : tensors)
    if (t.name.find("running_var") != std::string::npos)
      m.values.emplace(t.name, [](const auto&, std::vector<float> v) {
        // Batch normalization divides by the root of the variance; 1 + |x| keeps it at 1 or more
        // whatever the random draw was.
        for (float& x : v) x = 1.0f + std::fabs(x);
        return v;
      });
  m.scale.emplace("joint.out.weight", 1.0f);
  m.scale.emplace("head.ctc.weight", 1.0f);
  // Zero durations lose to the others, so that decodes move on.
  if (g.head == ParakeetHeadKind::tdt)
    m.values.emplace("joint.out.bias", [g](const auto&, std::vector<float> v) {
      // The duration outputs follow the token outputs: with 37 tokens, durations {0, 1, 2, 3, 4}
      // sit at 37 to 41, and entry 37 drops by 3.
      for (size_t k = 0; k < g.durations.size(); ++k)
        if (g.durations[k] == 0) v[size_t(vocab_size(g)) + k] -= 3.0f;
      // The blank is the last token class, right before the durations.
      if (g.blank_bias != 0.0f) v[size_t(vocab_size(g) - 1)] += g.blank_bias;
      return v;
    });
  // TDT is left out because its callback above already adds blank_bias; this one would be a second
  // callback for the same tensor.
  if (g.blank_bias != 0.0f && g.head != ParakeetHeadKind::tdt) {
    const float add = g.blank_bias;
    const size_t blank = size_t(vocab_size(g) - 1);
    m.values.emplace(g.head == ParakeetHeadKind::ctc ? "head.ctc.bias" : "joint.out.bias",
                     [add, blank](const auto&, std::vector<float> v) {
                       v[blank] += add;
                       return v;
                     });
  }
  tivok::test::write_tensors(w, tensors, m);
}

// Writes the model; `edit` changes keys or tensors after the defaults were written.
inline std::string write_model(const std::string& name, const Geometry& g = {}, uint32_t seed = 7,
                               const tivok::test::TinyModel& m = {},
                               const std::function<void(vocrin_kit::ModelWriter&)>& edit = {}) {
  vocrin_kit::ModelWriter w(seed);
  write_keys(w, g);
  tivok::test::TinyModel model = m;
  // The seed argument replaces the one in m, so the writer and the weights share one seed.
  model.seed = seed;
  write_weights(w, g, model);
  if (edit) edit(w);
  const std::string path = vocrin_kit::temp_file(name);
  // An empty path tells the caller that the file could not be written.
  return w.write(path) ? path : std::string();
}

// A sweep of two tones, the same for every test.
using vocrin_kit::chirp;

using Loaded = vocrin_kit::Loaded<vocrin::parakeet::ParakeetModel, vocrin::parakeet::ParakeetSession>;

inline void open(Loaded* l, const std::string& path, int32_t kv_type = 0) {
  vocrin_kit::open_cpu(&l->model, &l->session, path, -1, [&](vocrin_session_params& sp) { sp.kv_type = kv_type; });
}

}  // namespace parakeet_test
