// The Granite Speech NAR model: GGUF keys (integers as UINT32 only) and their checks, the weights
// with the optional BPE head, the batch norm folded into a per-channel scale and shift at load,
// the context limits and the mel front end.
#include <ggml-alloc.h>
#include <ggml-backend.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "core/graph/blocks/host_weights.h"
#include "core/family_load.h"
#include "core/graph/blocks/conv.h"
#include "core/graph/blocks/linear.h"
#include "core/graph/compute.h"
#include "core/logging.h"
#include "core/mel_frontend_file.h"
#include "granite_speech_nar/granite_nar.h"
#include "granite_speech_nar/granite_nar_names.h"

namespace vocrin::granite_nar {

// Loads a Granite Speech NAR model from GGUF and opens sessions on it. load passes load_steps to
// the shared family loader; that function reads the hyperparameters, checks them against the
// tokenizer and the file's tensor list, binds the weights, folds the batch norms, builds the mel
// front end and packs the weights. The order matters: the checks come before weights are loaded,
// and the last three steps need bound weights. The steps all fill one GraniteNarModel, whose
// destructor frees the ggml contexts and the buffer they created, and a failing status skips the
// steps after it.
const vocrin_arch_ops arch_ops = {
    "granite_speech_nar", load,    init_context, run,     nullptr, nullptr,
    nullptr,              nullptr, nullptr,      nullptr, nullptr, nullptr,
};

namespace {

constexpr const char* kWho = "granite_nar";
constexpr const char* kDefaultVariant = "granite-speech-nar";

// Fills the encoder blocks whose outputs the projector reads. The list is cleared first so that a
// second read into the same Hparams does not append to the old one.
vocrin_status read_layer_indices(const gguf_context* g, Hparams* hp) {
  hp->layer_indices.clear();
  switch (gguf_get_i32_array(g, key::kLayerIndices, &hp->layer_indices)) {
    // -1 counts from the end, so the default is the last encoder block. check_consistency then
    // accepts the file only if prj_num_encoder_layers is 1.
    case kKeyAbsent: hp->layer_indices = {-1}; return VOCRIN_STATUS_OK;
    case kKeyFound: return VOCRIN_STATUS_OK;
    default: return load_error("%s: encoder.layer_indices wrong type", kWho);
  }
}

// An absent key is accepted and leaves the list empty; only a key of the wrong type fails the
// load.
vocrin_status read_ctc_chars(const gguf_context* g, Hparams* hp) {
  hp->ctc_chars.clear();
  if (gguf_get_string_array(g, key::kCtcChars, &hp->ctc_chars) == kKeyWrongType)
    return load_error("%s: ctc_chars wrong type", kWho);
  return VOCRIN_STATUS_OK;
}

// A file without the BPE blank id still loads with blank 0; the gap is only worth a warning.
vocrin_status read_blank_id(const gguf_context* g, Hparams* hp) {
  uint32_t v = 0;
  if (gguf_get_u32(g, key::kBpeBlankId, &v) == kKeyFound) {
    hp->bpe_blank_id = int(v);
  } else {
    hp->bpe_blank_id = 0;
    log_printf(VOCRIN_LOG_WARN, "%s: KV \"%s\" missing or wrong type; the BPE blank is class 0", kWho,
               key::kBpeBlankId);
  }
  return VOCRIN_STATUS_OK;
}

// Tokens per projector window: 3 without a downsample rate, none when the rate exceeds the window.
bool tokens_per_window(const Hparams& hp, int64_t* R) {
  // The callers run before check_against_file has refused odd rates, so zero and negative values
  // do arrive here.
  if (hp.downsample_rate < 1) {
    *R = 3;
    return true;
  }
  // On false, R is left untouched, so callers must test the result before using it. A block of 15
  // at rate 5 gives 15 / 5 = 3 tokens; a rate of 16 would give 0 and a later division by zero.
  if (hp.downsample_rate > hp.block_size) return false;
  *R = hp.block_size / hp.downsample_rate;
  return true;
}

// Compares values that come from different keys, so it has to run after all of them are read;
// read_hparams makes it the last link of its chain. The second test holds because the projector's
// output of llm_dim values takes the place of decoder embeddings of dec_hidden values.
vocrin_status check_consistency(const Hparams& hp) {
  if (size_t(hp.prj_num_encoder_layers) != hp.layer_indices.size())
    return load_error("%s: prj_num_encoder_layers (%d) != len(enc_layer_indices) (%zu)", kWho,
                      hp.prj_num_encoder_layers, hp.layer_indices.size());
  if (hp.dec_hidden != hp.llm_dim)
    return load_error("%s: dec_hidden (%d) != prj_llm_dim (%d)", kWho, hp.dec_hidden, hp.llm_dim);
  return VOCRIN_STATUS_OK;
}

// What the graphs rely on, refused before anything is allocated: a run on such a file would abort
// in the tensor library or read outside a table.
vocrin_status check_against_file(const gguf_context* g, const Hparams& hp) {
  // Upper bound for the three layer counts: every block owns at least one tensor, so a larger
  // count cannot be genuine. It also keeps the tensor list built below from growing with an
  // arbitrary number in the file.
  const int64_t n_tensors = gguf_get_n_tensors(g);
  // Each row is key, value, lowest and highest accepted value. Equal bounds demand one exact
  // value: prj_encoder_dim must be enc_hidden, and enc_input_dim must be twice num_mels, for
  // example 160 for 80 mel bands. Some bounds depend on other fields, such as max_pos_emb, which
  // must reach context_size - 1, the largest distance between two frames of one context.
  vocrin_status st = check_ranges(kWho, {{key::kEncNLayers, hp.enc_n_layers, 2, n_tensors},
                                         {key::kEncHidden, hp.enc_hidden, 1, kMaxWidth},
                                         {key::kEncNHeads, hp.enc_n_heads, 1, 1024},
                                         {key::kEncHeadDim, hp.enc_head_dim, 1, kMaxWidth},
                                         {key::kEncInputDim, hp.enc_input_dim, 1, kMaxWidth},
                                         {key::kEncOutputDim, hp.enc_output_dim, 1, int64_t(1) << 20},
                                         {key::kBpeOutputDim, hp.bpe_output_dim, 0, int64_t(1) << 20},
                                         {key::kFeedforwardMult, hp.feedforward_mult, 1, 64},
                                         {key::kConvKernelSize, hp.conv_kernel_size, 1, 1023},
                                         {key::kConvExpansion, hp.conv_expansion, 1, 64},
                                         {key::kContextSize, hp.context_size, 1, 1 << 14},
                                         {key::kMaxPosEmb, hp.max_pos_emb, hp.context_size - 1, 1 << 20},
                                         {key::kPrjNLayers, hp.prj_n_layers, 0, n_tensors},
                                         {key::kPrjHidden, hp.prj_hidden, 1, kMaxWidth},
                                         {key::kPrjMlpRatio, hp.prj_mlp_ratio, 1, 64},
                                         {key::kPrjNHeads, hp.prj_n_heads, 1, 1024},
                                         {key::kPrjEncoderDim, hp.prj_encoder_dim, hp.enc_hidden, hp.enc_hidden},
                                         {key::kPrjNumEncoderLayers, hp.prj_num_encoder_layers, 1, 64},
                                         {key::kPrjBlockSize, hp.block_size, 1, 1 << 14},
                                         {key::kPrjDownsampleRate, hp.downsample_rate, 1, hp.block_size},
                                         {key::kPrjLlmDim, hp.llm_dim, 1, kMaxWidth},
                                         {key::kTxtNLayers, hp.dec_n_layers, 0, n_tensors},
                                         {key::kTxtIntermediate, hp.dec_intermediate, 1, kMaxWidth},
                                         {key::kTxtNHeads, hp.dec_n_heads, 1, 1024},
                                         {key::kTxtNKvHeads, hp.dec_n_kv_heads, 1, hp.dec_n_heads},
                                         {key::kTxtHeadDim, hp.dec_head_dim, 1, kMaxWidth},
                                         {key::kTxtMaxPositionEmbeddings, hp.max_position_embeddings, 1, 1 << 20},
                                         {key::kEncInputDim, hp.enc_input_dim, 2 * int64_t(hp.num_mels),
                                          2 * int64_t(hp.num_mels)},
                                         {key::kFrontendNumMels, hp.num_mels, 1, 1024},
                                         {key::kFrontendSampleRate, hp.sample_rate, 1, 1 << 20},
                                         {key::kFrontendNFft, hp.n_fft, 1, 1 << 16},
                                         {key::kFrontendWinLength, hp.win_length, 1, hp.n_fft},
                                         {key::kFrontendHopLength, hp.hop_length, 1, 1 << 16}});
  // Leave before the remainders below: the ranges are what guarantee that downsample_rate and
  // dec_n_kv_heads are at least 1 and can be divisors.
  if (st != VOCRIN_STATUS_OK) return st;
  // An index names an encoder block from the start (1 .. L) or from the end (-L .. -1).
  for (size_t i = 0; i < hp.layer_indices.size(); ++i)
    if (hp.layer_indices[i] < -hp.enc_n_layers || hp.layer_indices[i] > hp.enc_n_layers)
      return load_error("%s: %s[%zu]=%d is outside [%d, %d] (%s)", kWho, key::kLayerIndices, i, hp.layer_indices[i],
                        -hp.enc_n_layers, hp.enc_n_layers, key::kEncNLayers);
  // tokens_per_window and the kQ width both use integer division, so a remainder would be dropped
  // silently: a block of 15 at rate 4 would count 3 tokens and lose 3 frames.
  if (hp.block_size % hp.downsample_rate != 0)
    return load_error("%s: projector.block_size (%d) is not a multiple of projector.downsample_rate (%d)", kWho,
                      hp.block_size, hp.downsample_rate);
  // Each key/value head is shared by a whole number of query heads, for example 32 / 8 = 4.
  if (hp.dec_n_heads % hp.dec_n_kv_heads != 0)
    return load_error("%s: text.n_heads (%d) is not a multiple of text.n_kv_heads (%d)", kWho, hp.dec_n_heads,
                      hp.dec_n_kv_heads);
  // The pooled CTC emits class - 1 with blank 0, else the class itself; the slots hold eos.
  const int64_t top = hp.bpe_output_dim < 1 ? -1 : hp.bpe_blank_id == 0 ? hp.bpe_output_dim - 2 : hp.bpe_output_dim - 1;
  // With 100 classes and blank 0 the highest token is 98, so the vocabulary needs at least 99
  // entries; with another blank it is 99 and needs 100. Without a BPE head top is -1 and the test
  // passes.
  if (top >= hp.vocab_size)
    return load_error("%s: BPE CTC token %lld is outside the vocabulary of %d tokens (%s)", kWho,
                      static_cast<long long>(top), hp.vocab_size, key::kTxtVocabSize);
  // load_steps has already replaced eos_id with the tokenizer's value, so that is the id tested
  // here, even though the message names the vocabulary key.
  if ((st = check_token_ids(kWho, key::kTxtVocabSize, hp.vocab_size, {{key::kTxtEosId, hp.eos_id}})) !=
      VOCRIN_STATUS_OK)
    return st;
  // Comes last because the expected shapes are computed from the hyperparameters, which are within
  // their ranges by now.
  return check_file_tensors(g, model_tensors(hp), kWho);
}

// The learned queries and window positions are limited to plain float types, which excludes
// quantized ones. Both pointers must be bound, so load_steps calls this only after a successful
// bind.
vocrin_status check_embedding_types(const Weights& w) {
  for (const ggml_tensor* t : {w.query, w.window_positions})
    if (t->type != GGML_TYPE_F32 && t->type != GGML_TYPE_BF16 && t->type != GGML_TYPE_F16)
      return load_error("%s: tensor \"%s\" type mismatch: expected one of {f32,bf16,f16}, got %s", kWho,
                        ggml_get_name(t), ggml_type_name(t->type));
  return VOCRIN_STATUS_OK;
}

// Publishes the audio and context limits. It runs before check_against_file and therefore guards
// its own divisions; on unusable values it leaves limits as they were and max_audio_ms is 0.
void set_limits(GraniteNarModel* m) {
  const Hparams& hp = m->hparams;
  m->caps.max_audio_ms = max_audio_ms(hp);
  int64_t R = 0;
  // The order of the tests counts: tokens_per_window sets R only when it returns true, and R is
  // compared after that.
  if (hp.block_size < 1 || !tokens_per_window(hp, &R) || R < 1 || hp.hop_length < 1 || hp.sample_rate < 1 ||
      hp.max_position_embeddings < 1)
    return;
  ContextLimits& l = m->limits;
  l.present = true;
  l.max_positions = hp.max_position_embeddings;
  l.prompt_reserve = 0;
  // The same 256 positions that max_audio_ms subtracts before it counts windows; change both
  // together.
  l.output_reserve = 256;
  // The 2.0 stands for the two mel frames stacked into one encoder frame. With block 15, R 3, hop
  // 160 and 16000 Hz this is 5 * 2 * 160 * 1000 / 16000 = 100 ms per token. Doubles keep fractions
  // that integer division would lose.
  l.ms_per_audio_token = (double(hp.block_size) / double(R)) * 2.0 * hp.hop_length * 1000.0 / hp.sample_rate;
  // The final 2 counts keys and values. 8 heads of 64 over 40 layers give 8 * 64 * 40 * 2 = 40960
  // values per position.
  l.kv_values_per_token = int64_t(hp.dec_n_kv_heads) * hp.dec_head_dim * hp.dec_n_layers * 2;
}

// Needs bound weights, because the filterbank and the window may come from the file.
vocrin_status build_frontend(GraniteNarModel* m) {
  const Hparams& hp = m->hparams;
  vocrin::MelFrontendConfig c;
  c.sample_rate = hp.sample_rate;
  c.num_mels = hp.num_mels;
  c.n_fft = hp.n_fft;
  c.win_length = hp.win_length;
  c.hop_length = hp.hop_length;
  c.pre_emphasis = 0.0f;
  c.f_min = 0.0f;
  // Half the sample rate, the highest frequency the samples can carry: 8000 Hz at 16000 Hz.
  c.f_max = float(hp.sample_rate) * 0.5f;
  c.pad_mode = hp.pad_mode;
  c.window = hp.window;
  c.normalize = hp.normalize;
  // Both tensors are optional in the weight table, so a null pointer means the file has none and
  // the config field keeps its default.
  if (m->weights.mel_filterbank != nullptr) c.filterbank = vocrin::graph::host_values(m->weights.mel_filterbank);
  if (m->weights.window != nullptr) c.window_values = vocrin::graph::host_values(m->weights.window);
  // The sizes and the file's filterbank and window, checked before the first run needs them.
  if (vocrin_status st = vocrin::check_mel_config(kWho, c); st != VOCRIN_STATUS_OK) return st;
  // Reached only with a config that passed the check; after a failure the model has no front end.
  m->frontend.emplace(c);
  return VOCRIN_STATUS_OK;
}

// The pointwise convolutions as matrices, then the three graphs of one run built and dropped:
// their products' weights are packed now, not by the first run.
void pack_at_load(GraniteNarModel* m) {
  // Flattened before the graphs below are built, so that those graphs already see the matrix form.
  for (EncoderBlock& b : m->weights.enc_blocks) {
    vocrin::graph::flatten_pointwise(b.pw1_w);
    vocrin::graph::flatten_pointwise(b.pw2_w);
  }
  // Only with a BPE head, and only once: a second call would otherwise replace panels_ctx and leak
  // the first. The context has room for a single tensor header and, with no_alloc set, no tensor
  // data.
  if (m->weights.ctc_bpe_w != nullptr && m->panels_ctx == nullptr) {
    ggml_init_params ip{ggml_tensor_overhead(), nullptr, true};
    m->panels_ctx = ggml_init(ip);
    m->weights.ctc_bpe_panels = vocrin::graph::whole_panels(m->panels_ctx, m->weights.ctc_bpe_w);
  }
  const Hparams& hp = m->hparams;
  if (m->weights.enc_blocks.empty() || hp.block_size < 1) return;
  // Long enough for 32 projector windows and for one full encoder context: a block of 15 and a
  // context of 200 give max(480, 200) = 480 frames.
  const int32_t T = std::max(32 * hp.block_size, hp.context_size);
  vocrin::graph::pack_weights_at_load(size_t(64) << 20, [&](ggml_context* ctx) {
    build_encoder_graph(ctx, m->weights, hp, T);
    build_projector_graph(ctx, m->weights, hp, T);
    build_decoder_graph(ctx, m->weights, hp, 32, 32);
  });
}

vocrin_status load_steps(GraniteNarModel* m, const vocrin::FamilyLoad& f) {
  // The file's own variant name wins; the default fills in only for an empty one.
  m->variant = f.file.variant.empty() ? kDefaultVariant : f.file.variant;
  m->caps.sample_rate = 16000;
  m->caps.timestamps = VOCRIN_TIMESTAMPS_NONE;
  m->caps.translate = 0;
  m->features |= VOCRIN_FEATURE_BIT(VOCRIN_FEATURE_FAMILY_3);
  // Called after the capability defaults above are set; setting them later would overwrite
  // whatever it stored in those fields.
  vocrin_status st = vocrin::read_file_capabilities(f.g, m);
  if (st == VOCRIN_STATUS_OK) st = m->tok.load(f.g);
  if (st == VOCRIN_STATUS_OK) st = read_hparams(f.g, &m->hparams);
  if (st != VOCRIN_STATUS_OK) return st;
  Hparams& hp = m->hparams;
  // The tokenizer's ids replace the ones read_hparams took from the text keys, so both lines must
  // stay after that call.
  hp.bos_id = m->tok.bos_id;
  hp.eos_id = m->tok.eos_id;
  if (hp.eos_id < 0) return load_error("granite_nar: tokenizer has no eos_token_id");
  // Decoder ids index the tokenizer's list, so the two sizes must agree exactly. The size is
  // widened to 64 bits for the comparison.
  if (int64_t(m->tok.tokens.size()) != hp.vocab_size)
    return load_error("granite_nar: tokenizer vocab (%d) != dec_vocab_size (%d)", int(m->tok.tokens.size()),
                      hp.vocab_size);
  set_limits(m);
  if ((st = check_against_file(f.g, hp)) != VOCRIN_STATUS_OK) return st;
  // The callback binds the tensors by name into m->weights; its status becomes part of the result
  // of load_weights.
  st = vocrin::load_weights(m, f, &m->held, [&](ggml_context* ctx) {
    vocrin_status b = weight_table().bind(ctx, table_widths(hp), kWho, &m->weights);
    // The table marks the head optional, so a file with bpe_output_dim 0 could still bind stray
    // head tensors. Clearing both pointers makes a null ctc_bpe_w the one sign of a missing head,
    // which pack_at_load tests.
    if (b == VOCRIN_STATUS_OK && hp.bpe_output_dim < 1) m->weights.ctc_bpe_w = m->weights.ctc_bpe_b = nullptr;
    return b == VOCRIN_STATUS_OK ? check_embedding_types(m->weights) : b;
  });
  // The fold and the front end read bound weights, and packing goes last because it builds graphs
  // over the finished weights. Packing returns no status, so it cannot fail the load.
  if (st == VOCRIN_STATUS_OK) st = fold_batch_norm(m);
  if (st == VOCRIN_STATUS_OK) st = build_frontend(m);
  if (st == VOCRIN_STATUS_OK) pack_at_load(m);
  return st;
}

}  // namespace

// The members stay null when a load stops before the fold or the panels, hence the tests. The
// buffer goes before the context that describes its tensors.
GraniteNarModel::~GraniteNarModel() {
  if (fold_buffer != nullptr) vocrin::contained_buffer_free(fold_buffer);
  if (fold_ctx != nullptr) ggml_free(fold_ctx);
  if (panels_ctx != nullptr) ggml_free(panels_ctx);
}

// Longest audio whose tokens fit the decoder's positions after 256 are set aside. The result is 0
// when 256 positions or fewer exist or when a value could not be divided by.
uint64_t max_audio_ms(const Hparams& hp) {
  int64_t R = 0;
  if (hp.block_size < 1 || !tokens_per_window(hp, &R) || R < 1 || hp.hop_length < 1 || hp.sample_rate < 1 ||
      hp.max_position_embeddings <= 256)
    return 0;
  // Only whole windows count. With 4096 positions and R 3 there are 3840 / 3 = 1280 windows; at
  // block 15, hop 160 and 16000 Hz each lasts 300 ms, so the limit is 384000 ms.
  const uint64_t windows = uint64_t(hp.max_position_embeddings - 256) / uint64_t(R);
  return uint64_t(hp.block_size) * uint64_t(hp.hop_length) * windows * 2000u / uint64_t(hp.sample_rate);
}

// X is the channel count inside the convolution module, the same product as the kConv width: 1024
// * 2 = 2048. The results go into fold_ctx and fold_buffer, which the model owns from then on. The
// placement must hold at least one backend, since its last one is used.
vocrin_status fold_batch_norm(GraniteNarModel* m) {
  Weights& w = m->weights;
  const int64_t X = int64_t(m->hparams.enc_hidden) * m->hparams.conv_expansion;
  return vocrin::graph::fold_batch_norms(vocrin::graph::batch_norms(w.enc_blocks), X, m->placement.backends.back(), {},
                                         &m->fold_ctx, &m->fold_buffer, kWho);
}

// Reads the keys through one chained reader whose status is returned at the end. Lists and the
// tolerant blank id go through then(), as they need their own handling. Optional keys name their
// default in place; a new key that existing files lack has to be optional, or those files stop
// loading.
vocrin_status read_hparams(const gguf_context* g, Hparams* hp) {
  if (g == nullptr || hp == nullptr) return VOCRIN_STATUS_INVALID_ARGUMENT;
  KeyReader r(g, kWho);
  r.optional(key::kVariant, "", &hp->variant)
      .required(key::kEncNLayers, &hp->enc_n_layers)
      .required(key::kEncHidden, &hp->enc_hidden)
      .required(key::kEncNHeads, &hp->enc_n_heads)
      .required(key::kEncHeadDim, &hp->enc_head_dim)
      .required(key::kEncInputDim, &hp->enc_input_dim)
      .required(key::kEncOutputDim, &hp->enc_output_dim)
      .required(key::kBpeOutputDim, &hp->bpe_output_dim)
      .required(key::kBpePoolWindow, &hp->bpe_pool_window)
      .then([&] { return read_blank_id(g, hp); })
      .required(key::kSelfCondLayer, &hp->self_cond_layer)
      .required(key::kFeedforwardMult, &hp->feedforward_mult)
      .required(key::kConvKernelSize, &hp->conv_kernel_size)
      .required(key::kConvExpansion, &hp->conv_expansion)
      .required(key::kMaxPosEmb, &hp->max_pos_emb)
      .required(key::kContextSize, &hp->context_size)
      .then([&] { return read_layer_indices(g, hp); })
      .required(key::kPrjNLayers, &hp->prj_n_layers)
      .required(key::kPrjHidden, &hp->prj_hidden)
      .required(key::kPrjMlpRatio, &hp->prj_mlp_ratio)
      .required(key::kPrjNHeads, &hp->prj_n_heads)
      .required(key::kPrjEncoderDim, &hp->prj_encoder_dim)
      .required(key::kPrjNumEncoderLayers, &hp->prj_num_encoder_layers)
      .required(key::kPrjBlockSize, &hp->block_size)
      .required(key::kPrjDownsampleRate, &hp->downsample_rate)
      .required(key::kPrjLlmDim, &hp->llm_dim)
      .required(key::kPrjLayernormEps, &hp->prj_layernorm_eps)
      .optional(key::kPrjAttnBias, true, &hp->prj_attn_bias)
      .optional(key::kPrjMlpBias, true, &hp->prj_mlp_bias)
      .optional(key::kScaleProjectedEmbeddings, true, &hp->scale_projected_embeddings)
      .required(key::kTxtNLayers, &hp->dec_n_layers)
      .required(key::kTxtHidden, &hp->dec_hidden)
      .required(key::kTxtIntermediate, &hp->dec_intermediate)
      .required(key::kTxtNHeads, &hp->dec_n_heads)
      .required(key::kTxtNKvHeads, &hp->dec_n_kv_heads)
      .required(key::kTxtHeadDim, &hp->dec_head_dim)
      .required(key::kTxtHiddenAct, &hp->dec_hidden_act)
      .required(key::kTxtRmsNormEps, &hp->rms_norm_eps)
      .required(key::kTxtRopeTheta, &hp->rope_theta)
      .required(key::kTxtMaxPositionEmbeddings, &hp->max_position_embeddings)
      .optional(key::kTxtTieWordEmbeddings, true, &hp->tie_word_embeddings)
      .required(key::kTxtVocabSize, &hp->vocab_size)
      .required(key::kTxtEmbeddingMultiplier, &hp->embedding_multiplier)
      .required(key::kTxtLogitsScaling, &hp->logits_scaling)
      .required(key::kTxtAttentionMultiplier, &hp->attention_multiplier)
      .required(key::kTxtResidualMultiplier, &hp->residual_multiplier)
      .required(key::kTxtBosId, &hp->bos_id)
      .required(key::kTxtEosId, &hp->eos_id)
      .required(key::kTxtPadId, &hp->pad_id)
      .required(key::kFrontendType, &hp->frontend_type)
      .required(key::kFrontendSampleRate, &hp->sample_rate)
      .required(key::kFrontendNumMels, &hp->num_mels)
      .required(key::kFrontendNFft, &hp->n_fft)
      .required(key::kFrontendWinLength, &hp->win_length)
      .required(key::kFrontendHopLength, &hp->hop_length)
      .required(key::kFrontendWindow, &hp->window)
      .required(key::kFrontendNormalize, &hp->normalize)
      .optional(key::kFrontendPadMode, "reflect", &hp->pad_mode)
      .optional(key::kFrontendMelNorm, "htk", &hp->mel_norm)
      .then([&] { return read_ctc_chars(g, hp); })
      .then([&] { return check_consistency(*hp); });
  return r.status();
}

vocrin_status load(vocrin::LoadContext* lc, const vocrin_model_load_params* params, vocrin_model** out) {
  return vocrin::load_family<GraniteNarModel>(
      lc, params, out, arch_ops, [](GraniteNarModel& m, const vocrin::FamilyLoad& f) { return load_steps(&m, f); });
}

// The session gets the caller's n_ctx, or 0 when params is null or its struct_size is below 20; a
// caller with a shorter struct thus never has that field read.
vocrin_status init_context(vocrin_model* model, const vocrin_session_params* params, vocrin_session** out) {
  return vocrin::init_family_session<GraniteNarSession>(
      model, params, out, arch_ops, [params](GraniteNarSession& s) {
        s.n_ctx = params != nullptr && params->struct_size >= 20 ? params->n_ctx : 0;
      });
}

}  // namespace vocrin::granite_nar
