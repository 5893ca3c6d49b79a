/*
 * Builds a complete miniature model file and opens it for a test. write_model starts a seeded
 * writer, puts in the metadata keys, then the weights, and hands back the path of the temporary
 * file. Keys and tensor shapes both derive from one Geometry but by separate routes, write_keys
 * and hparams_of, so a size derived in one has to be derived the same way in the other. The path
 * then goes to open, which fills a Loaded with a CPU model and a session, and Loaded frees both
 * when it leaves scope.
 */
#pragma once
// Tiny random Granite Speech NAR models for tests, in GGUF, written from the family's weight table.
#include <gguf.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "granite_speech_nar/granite_nar.h"
#include "granite_speech_nar/granite_nar_names.h"
#include "kit/family_keys.h"
#include "kit/kit.h"
#include "support/tiny_model.h"

namespace granite_nar_test {

// Sizes from which both the keys and the tensor shapes are worked out. With the defaults the
// encoder's heads * head_dim is 2 * 8 = 16 and differs from hidden (32), while the decoder's 4 * 8
// equals dec_hidden.
struct Geometry {
  // encoder
  int layers = 4, hidden = 32, heads = 2, head_dim = 8, char_classes = 12, ff_mult = 2, kernel = 5, expansion = 2;
  int context = 4, max_pos = 5, pool_window = 2;
  // When false, bpe_classes gives 0 and that 0 is written as the head's output size.
  bool bpe_head = true;
  // Blank 0 takes class 0 of the BPE head, so token k sits at class k + 1; with another blank,
  // token k is class k.
  int blank = 0;
  std::vector<int32_t> layer_indices = {2, -1};  // empty: the key is left out
  // projector
  int prj_layers = 2, prj_hidden = 24, prj_mlp = 2, prj_heads = 2, block = 6, downsample = 3;
  // decoder
  int dec_layers = 2, dec_hidden = 32, dec_inter = 48, dec_heads = 4, dec_kv_heads = 2, dec_head_dim = 8;
  int max_positions = 512;
  float emb_mult = 2.0f, logits_scaling = 1.5f, attn_mult = 0.3f, resid_mult = 0.8f;
  // front end
  int num_mels = 8, n_fft = 256, win = 256, hop = 160;
  int extra_tokens = 0;  // placeholder tokens after the test vocabulary (a real-size vocabulary)
  ggml_type matrix_type = GGML_TYPE_F32;
  bool word = false;  // every run writes the one word "derizur"
};

// Vocabulary: the word, the start and end markers, then word starts and continuations.
constexpr int32_t kWord = 0, kBos = 1, kEos = 2;
// The order fixes the ids: the first three entries must stay in step with kWord, kBos and kEos.
// The 15 word starts and 10 continuations follow, 28 pieces in all.
inline std::vector<std::string> vocab() {
  // The bytes E2 96 81 are U+2581, the word-start mark. The literal is split after them because
  // "d" and "e" are hex digits and would otherwise be read as part of the \x81 escape.
  std::vector<std::string> v{"\xE2\x96\x81" "derizur", "<s>", "</s>"};
  for (const char* c : {"b", "c", "d", "f", "g", "k", "l", "m", "n", "p", "r", "s", "t", "v", "z"})
    v.push_back(std::string("\xE2\x96\x81") + c);
  // "n", "r", "s" and "t" also occur above, but there with the word-start mark, so no piece is
  // listed twice.
  for (const char* c : {"a", "e", "i", "o", "u", "y", "n", "r", "s", "t"}) v.push_back(c);
  return v;
}
inline int32_t vocab_size() { return int32_t(vocab().size()); }
// The extra pieces go at the end, so the ids of the base vocabulary hold for any extra_tokens.
inline std::vector<std::string> vocab(const Geometry& g) {
  std::vector<std::string> v = vocab();
  for (int i = 0; i < g.extra_tokens; ++i) v.push_back("<unused_" + std::to_string(i) + ">");
  return v;
}
// Must equal vocab(g).size(): this count is written as a key and sizes tensors, while the list
// itself goes to the tokenizer.
inline int32_t vocab_size(const Geometry& g) { return vocab_size() + g.extra_tokens; }
// BPE classes: with blank 0 one more than the vocabulary, else the vocabulary.
inline int32_t bpe_classes(const Geometry& g) { return g.bpe_head ? vocab_size(g) + (g.blank == 0 ? 1 : 0) : 0; }

using KeyEdit = std::function<void(gguf_context*)>;

// Writes the metadata only. An edit changes keys and never the weights, which still follow g, so
// it can make a file whose keys and tensors disagree.
inline void write_keys(vocrin_kit::ModelWriter& w, const Geometry& g, const KeyEdit& edit = {}) {
  namespace key = vocrin::granite_nar::key;
  w.set_str("general.architecture", "granite_speech_nar");
  auto u = [&](const char* k, int v) { vocrin_kit::set_int(w, k, v); };
  u(key::kEncNLayers, g.layers);
  u(key::kEncHidden, g.hidden);
  u(key::kEncNHeads, g.heads);
  u(key::kEncHeadDim, g.head_dim);
  u(key::kEncInputDim, 2 * g.num_mels);
  u(key::kEncOutputDim, g.char_classes);
  // 29 with the defaults: 28 tokens and the blank.
  u(key::kBpeOutputDim, bpe_classes(g));
  u(key::kBpePoolWindow, g.pool_window);
  u(key::kBpeBlankId, g.blank);
  // Integer division: 4 layers give layer 2, a single layer gives 0.
  u(key::kSelfCondLayer, g.layers / 2);
  u(key::kFeedforwardMult, g.ff_mult);
  u(key::kConvKernelSize, g.kernel);
  u(key::kConvExpansion, g.expansion);
  u(key::kMaxPosEmb, g.max_pos);
  u(key::kContextSize, g.context);
  // An empty list is expressed by the missing key, not by an empty array; the projector's encoder
  // layer count below is then 1.
  if (!g.layer_indices.empty())
    gguf_set_arr_data(w.gguf(), key::kLayerIndices, GGUF_TYPE_INT32, g.layer_indices.data(), g.layer_indices.size());
  u(key::kPrjNLayers, g.prj_layers);
  u(key::kPrjHidden, g.prj_hidden);
  u(key::kPrjMlpRatio, g.prj_mlp);
  u(key::kPrjNHeads, g.prj_heads);
  u(key::kPrjEncoderDim, g.hidden);
  u(key::kPrjNumEncoderLayers, g.layer_indices.empty() ? 1 : int(g.layer_indices.size()));
  u(key::kPrjBlockSize, g.block);
  u(key::kPrjDownsampleRate, g.downsample);
  u(key::kPrjLlmDim, g.dec_hidden);
  w.set_f32(key::kPrjLayernormEps, 1e-5f);
  u(key::kTxtNLayers, g.dec_layers);
  u(key::kTxtHidden, g.dec_hidden);
  u(key::kTxtIntermediate, g.dec_inter);
  u(key::kTxtNHeads, g.dec_heads);
  u(key::kTxtNKvHeads, g.dec_kv_heads);
  u(key::kTxtHeadDim, g.dec_head_dim);
  w.set_str(key::kTxtHiddenAct, "silu");
  w.set_f32(key::kTxtRmsNormEps, 1e-6f);
  w.set_f32(key::kTxtRopeTheta, 10000.0f);
  u(key::kTxtMaxPositionEmbeddings, g.max_positions);
  u(key::kTxtVocabSize, vocab_size(g));
  w.set_f32(key::kTxtEmbeddingMultiplier, g.emb_mult);
  w.set_f32(key::kTxtLogitsScaling, g.logits_scaling);
  w.set_f32(key::kTxtAttentionMultiplier, g.attn_mult);
  w.set_f32(key::kTxtResidualMultiplier, g.resid_mult);
  u(key::kTxtBosId, kBos);
  u(key::kTxtEosId, kEos);
  // Padding shares the end token, as the vocabulary has no piece of its own for it.
  u(key::kTxtPadId, kEos);
  w.set_str(key::kFrontendType, "logmel");
  u(key::kFrontendSampleRate, 16000);
  u(key::kFrontendNumMels, g.num_mels);
  u(key::kFrontendNFft, g.n_fft);
  u(key::kFrontendWinLength, g.win);
  u(key::kFrontendHopLength, g.hop);
  w.set_str(key::kFrontendWindow, "hann_periodic");
  w.set_str(key::kFrontendNormalize, "per_utterance");
  vocrin_kit::write_tokenizer(w, "unigram", vocab(g));
  w.set_u32("tokenizer.ggml.bos_token_id", kBos);
  w.set_u32("tokenizer.ggml.eos_token_id", kEos);
  // Runs after every other key is set, so an edit can replace or remove any of them.
  if (edit) edit(w.gguf());
}

// Fills the record straight from g without reading the file back, for model_tensors to work out
// the tensor list. A new size in Geometry that affects a tensor shape has to be added here as well
// as in write_keys.
inline vocrin::granite_nar::Hparams hparams_of(const Geometry& g) {
  vocrin::granite_nar::Hparams hp;
  hp.enc_n_layers = g.layers, hp.enc_hidden = g.hidden, hp.enc_n_heads = g.heads, hp.enc_head_dim = g.head_dim;
  hp.enc_input_dim = 2 * g.num_mels, hp.enc_output_dim = g.char_classes, hp.bpe_output_dim = bpe_classes(g);
  hp.feedforward_mult = g.ff_mult, hp.conv_kernel_size = g.kernel, hp.conv_expansion = g.expansion;
  hp.max_pos_emb = g.max_pos;
  hp.prj_n_layers = g.prj_layers, hp.prj_hidden = g.prj_hidden, hp.prj_mlp_ratio = g.prj_mlp;
  hp.prj_encoder_dim = g.hidden, hp.prj_num_encoder_layers = g.layer_indices.empty() ? 1 : int(g.layer_indices.size());
  hp.block_size = g.block, hp.downsample_rate = g.downsample, hp.llm_dim = g.dec_hidden;
  hp.dec_n_layers = g.dec_layers, hp.dec_hidden = g.dec_hidden, hp.dec_intermediate = g.dec_inter;
  hp.dec_n_heads = g.dec_heads, hp.dec_n_kv_heads = g.dec_kv_heads, hp.dec_head_dim = g.dec_head_dim;
  hp.vocab_size = vocab_size(g);
  hp.num_mels = g.num_mels, hp.n_fft = g.n_fft, hp.win_length = g.win;
  return hp;
}

// Has the signature of a TinyModel value hook: it receives the seeded values and returns as many
// zeros, so the tensor keeps its size.
inline std::vector<float> zeros(const vocrin::TableTensor&, std::vector<float> v) {
  return std::vector<float>(v.size(), 0.0f);
}

// Every weight seeded by name: a periodic Hann window, a non-negative filterbank, batch-norm
// statistics with positive variances. The word model's heads are constant: the mid-depth head
// never blank, the BPE head on the word, and a decoder whose zero output norm gives token 0.
inline void write_weights(vocrin_kit::ModelWriter& w, const Geometry& g, const std::set<std::string>& leave_out = {}) {
  const auto tensors = vocrin::granite_nar::model_tensors(hparams_of(g));
  tivok::test::TinyModel m;
  // The seed given to write_model reaches the weights here, through the writer.
  m.seed = w.seed();
  m.matrix_type = g.matrix_type;
  // Only F16 carries over to the convolutions; with any other matrix type, BF16 and the quantized
  // ones included, they stay F32.
  m.conv_type = g.matrix_type == GGML_TYPE_F16 ? GGML_TYPE_F16 : GGML_TYPE_F32;
  m.leave_out = leave_out;
  // The learned queries and window positions are float tables, never quantized.
  for (const char* table : {"prj.query", "prj.window_positions"})
    m.types[table] = g.matrix_type == GGML_TYPE_F16 || g.matrix_type == GGML_TYPE_BF16 ? g.matrix_type : GGML_TYPE_F32;
  m.values["frontend.mel_filterbank"] = [](const auto&, std::vector<float> v) {
    for (float& x : v) x = std::fabs(x) * 0.05f;
    return v;
  };
  m.values["frontend.window"] = [](const auto&, std::vector<float> v) {
    const size_t n = v.size();
    // Divides by n, not n - 1, which makes the window periodic: for n = 256 the value is 0 at i =
    // 0 and reaches 1 at i = 128.
    for (size_t i = 0; i < n; ++i) v[i] = float(0.5 - 0.5 * std::cos(2.0 * M_PI * double(i) / double(n)));
    return v;
  };
  for (int i = 0; i < g.layers; ++i) {
    auto name = [&](const char* leaf) { return vocrin::layer_tensor_name(vocrin::tensor::kEncBlock, i, leaf); };
    // Keeps each variance at 0.5 or more, so normalizing never divides by something near zero.
    m.values[name("conv_bn.running_var")] = [](const auto&, std::vector<float> v) {
      for (float& x : v) x = 0.5f + 5.0f * std::fabs(x);
      return v;
    };
    // Moves the seeded scales to lie around 1 instead of around 0.
    m.values[name("conv_bn.weight")] = [](const auto&, std::vector<float> v) {
      for (float& x : v) x += 1.0f;
      return v;
    };
  }
  m.scale["enc.ctc_proj.weight"] = 1.0f;
  m.scale["enc.ctc_bpe.weight"] = 1.0f;
  m.scale["dec.token_embd.weight"] = 1.0f;
  if (g.word) {
    // The chosen entry gets 10, not 1: over 12 classes a softmax then gives it about 0.9995.
    auto one_hot = [](int32_t k) {
      return [k](const vocrin::TableTensor&, std::vector<float> v) {
        for (size_t i = 0; i < v.size(); ++i) v[i] = int32_t(i) == k ? 10.0f : 0.0f;
        return v;
      };
    };
    // With zero weights the logits are just the bias, whatever the audio holds. Class 1 wins on
    // each frame here, and it is not the blank.
    m.values["enc.ctc_proj.weight"] = zeros;
    m.values["enc.ctc_proj.bias"] = one_hot(1);
    m.values["enc.ctc_bpe.weight"] = zeros;
    // With blank 0 the word, token 0, is class 1; otherwise it is class 0.
    m.values["enc.ctc_bpe.bias"] = one_hot(g.blank == 0 ? kWord + 1 : kWord);
    // Zeroed hidden states make all logits equal, and the tie falls to token 0. This works only
    // while kWord is 0.
    m.values["dec.output_norm.weight"] = zeros;
  }
  tivok::test::write_tensors(w, tensors, m);
}

// An empty string means the write failed; open refuses it with its first assertion.
inline std::string write_model(const std::string& name, const Geometry& g = {}, uint32_t seed = 7,
                               const KeyEdit& edit = {}, const std::set<std::string>& leave_out = {}) {
  vocrin_kit::ModelWriter w(seed);
  write_keys(w, g, edit);
  write_weights(w, g, leave_out);
  const std::string path = vocrin_kit::temp_file(name);
  return w.write(path) ? path : std::string();
}

// A model that writes the one word "derizur".
inline std::string write_word_model(const std::string& name, uint32_t seed = 7) {
  Geometry g;
  g.word = true;
  return write_model(name, g, seed);
}

// Owns both handles, hence no copies: a second owner would free them again. The session goes first
// because it was created from the model.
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
  // An unchecked downcast, valid only for a model loaded from a file of this family.
  vocrin::granite_nar::GraniteNarModel* m() const { return static_cast<vocrin::granite_nar::GraniteNarModel*>(model); }
  vocrin::granite_nar::GraniteNarSession* s() const {
    return static_cast<vocrin::granite_nar::GraniteNarSession*>(session);
  }
};

// A failed ASSERT returns from this function only, so the calling test runs on and has to check
// for the failure itself. If the session fails, the model is already stored in l and still gets
// freed. Pass a fresh Loaded, as both pointers are overwritten.
inline void open(Loaded* l, const std::string& path, int32_t n_ctx = 0) {
  ASSERT_FALSE(path.empty());
  vocrin_model_load_params lp;
  vocrin_model_load_params_init(&lp);
  lp.backend = VOCRIN_BACKEND_CPU;
  ASSERT_EQ(vocrin_model_load_file(path.c_str(), &lp, &l->model), VOCRIN_STATUS_OK);
  vocrin_session_params sp;
  vocrin_session_params_init(&sp);
  sp.n_threads = 2;
  sp.n_ctx = n_ctx;
  ASSERT_EQ(vocrin_session_init(l->model, &sp, &l->session), VOCRIN_STATUS_OK);
}

// n counts samples at 16 kHz. The phase grows with (220 + 400t)t, so the pitch at time t is 220 +
// 800t Hz: 220 at the start and 1020 after one second. A steady 1300 Hz tone lies under it, and
// the sum stays within 0.4.
inline std::vector<float> chirp(int n) {
  std::vector<float> pcm(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) {
    const float t = float(i) / 16000.0f;
    pcm[size_t(i)] = 0.3f * std::sin(2.0f * 3.14159265f * (220.0f + 400.0f * t) * t) +
                     0.1f * std::sin(2.0f * 3.14159265f * 1300.0f * t);
  }
  return pcm;
}

}  // namespace granite_nar_test
