// Whisper hyperparameters from GGUF keys, their validation, the mel front end and the weight table.
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "core/family_load.h"
#include "core/logging.h"
#include "core/names.h"
#include "core/tensor_load.h"
#include "core/weight_binder.h"
#include "whisper/whisper.h"
#include "whisper/whisper_names.h"

namespace vocrin::whisper {
namespace {

constexpr const char* kWho = "whisper";

}  // namespace

vocrin_status read_i32_array(const gguf_context* g, const char* key, std::vector<int32_t>* out) {
  if (g == nullptr || out == nullptr) return VOCRIN_STATUS_INVALID_ARGUMENT;
  const int64_t id = gguf_find_key(g, key);
  if (id < 0) return VOCRIN_STATUS_OK;
  if (gguf_get_kv_type(g, id) != GGUF_TYPE_ARRAY || gguf_get_arr_type(g, id) != GGUF_TYPE_INT32)
    return load_error("%s: KV %s has wrong type (expected int32 array)", kWho, key);
  const size_t n = gguf_get_arr_n(g, id);
  const auto* data = static_cast<const int32_t*>(gguf_get_arr_data(g, id));
  out->assign(data, data + n);
  return VOCRIN_STATUS_OK;
}

vocrin_status read_hparams(const gguf_context* g, WhisperHParams* hp) {
  if (g == nullptr || hp == nullptr) return VOCRIN_STATUS_INVALID_ARGUMENT;
  vocrin_status st = VOCRIN_STATUS_OK;
#define TRY(expr)                      \
  if ((st = (expr)) != VOCRIN_STATUS_OK) \
    return st;
  auto& e = hp->enc;
  TRY(read_required_int(g, key::kEncoderNLayers, kWho, &e.n_layers));
  TRY(read_required_int(g, key::kEncoderDModel, kWho, &e.d_model));
  TRY(read_required_int(g, key::kEncoderNHeads, kWho, &e.n_heads));
  TRY(read_required_int(g, key::kEncoderFfnDim, kWho, &e.ffn_dim));
  TRY(read_required_int(g, key::kEncoderNumMelBins, kWho, &e.num_mel_bins));
  TRY(read_required_int(g, key::kEncoderMaxSourcePositions, kWho, &e.max_source_positions));
  TRY(gguf_require_string(g, key::kEncoderActivation, kWho, &e.activation));
  auto& d = hp->dec;
  TRY(read_required_int(g, key::kDecoderNLayers, kWho, &d.n_layers));
  TRY(read_required_int(g, key::kDecoderDModel, kWho, &d.d_model));
  TRY(read_required_int(g, key::kDecoderNHeads, kWho, &d.n_heads));
  TRY(read_required_int(g, key::kDecoderFfnDim, kWho, &d.ffn_dim));
  TRY(read_required_int(g, key::kDecoderMaxTargetPositions, kWho, &d.max_target_positions));
  TRY(read_required_int(g, key::kDecoderVocabSize, kWho, &d.vocab_size));
  TRY(gguf_require_string(g, key::kDecoderActivation, kWho, &d.activation));
  TRY(gguf_optional_bool(g, key::kDecoderTieWordEmbeddings, kWho, true, &hp->tie_word_embeddings));
  TRY(gguf_optional_bool(g, key::kDecoderScaleEmbedding, kWho, false, &hp->scale_embedding));
  TRY(read_required_int(g, key::kDecoderStartTokenId, kWho, &hp->decoder_start_token_id));
  TRY(read_required_int(g, key::kNoTimestampsTokenId, kWho, &hp->no_timestamps_token_id));
  TRY(read_optional_int(g, key::kSotTokenId, kWho, -1, &hp->sot_token_id));
  TRY(read_optional_int(g, key::kTranscribeTokenId, kWho, -1, &hp->transcribe_token_id));
  TRY(read_optional_int(g, key::kTranslateTokenId, kWho, -1, &hp->translate_token_id));
  TRY(read_optional_int(g, key::kPrevSotTokenId, kWho, -1, &hp->prev_sot_token_id));
  if (hp->sot_token_id < 0) hp->sot_token_id = hp->decoder_start_token_id;
  TRY(read_i32_array(g, key::kSuppressTokens, &hp->suppress_tokens));
  TRY(read_i32_array(g, key::kBeginSuppressTokens, &hp->begin_suppress_tokens));
  auto& f = hp->fe;
  TRY(gguf_require_string(g, key::kFrontendType, kWho, &f.type));
  TRY(read_required_int(g, key::kFrontendNumMels, kWho, &f.num_mels));
  TRY(read_required_int(g, key::kFrontendSampleRate, kWho, &f.sample_rate));
  TRY(read_required_int(g, key::kFrontendNFft, kWho, &f.n_fft));
  TRY(read_required_int(g, key::kFrontendWinLength, kWho, &f.win_length));
  TRY(read_required_int(g, key::kFrontendHopLength, kWho, &f.hop_length));
  TRY(gguf_require_string(g, key::kFrontendWindow, kWho, &f.window));
  TRY(gguf_require_string(g, key::kFrontendNormalize, kWho, &f.normalize));
  TRY(read_optional_float(g, key::kFrontendDither, kWho, 0.0f, &f.dither));
  TRY(read_optional_float(g, key::kFrontendPreEmphasis, kWho, 0.0f, &f.pre_emphasis));
  TRY(read_optional_float(g, key::kFrontendFMin, kWho, 0.0f, &f.f_min));
  TRY(read_optional_float(g, key::kFrontendFMax, kWho, 8000.0f, &f.f_max));
  TRY(gguf_optional_string(g, key::kFrontendPadMode, kWho, "reflect", &f.pad_mode));
  TRY(gguf_optional_bool(g, key::kFrontendCenter, kWho, true, &f.center));
  TRY(gguf_optional_string(g, key::kFrontendMelNorm, kWho, "slaney", &f.mel_norm));
  TRY(read_optional_int(g, key::kFrontendChunkLength, kWho, 0, &f.chunk_length));
  TRY(read_optional_int(g, key::kFrontendNSamples, kWho, 0, &f.n_samples));
  TRY(read_optional_int(g, key::kFrontendNbMaxFrames, kWho, 0, &f.nb_max_frames));
  TRY(gguf_optional_bool(g, key::kCapabilityLangDetect, kWho, false, &hp->lang_detect));
  TRY(gguf_optional_bool(g, key::kCapabilityTranslate, kWho, false, &hp->translate));
  TRY(gguf_optional_bool(g, key::kCapabilityTimestamps, kWho, false, &hp->timestamps));
#undef TRY
  return validate_hparams(*hp);
}

vocrin_status validate_hparams(const WhisperHParams& hp) {
  const auto& e = hp.enc;
  const auto& d = hp.dec;
  const auto& f = hp.fe;
  vocrin_status st = check_stack_sizes(kWho, "encoder", "encoder", {e.n_layers, e.d_model, e.n_heads, e.ffn_dim},
                                       e.num_mel_bins >= 1 && e.max_source_positions >= 1);
  if (st != VOCRIN_STATUS_OK) return st;
  st = check_stack_sizes(kWho, "decoder", "decoder", {d.n_layers, d.d_model, d.n_heads, d.ffn_dim},
                         d.max_target_positions >= 1 && d.vocab_size >= 1);
  if (st != VOCRIN_STATUS_OK) return st;
  if (e.d_model != d.d_model)
    return load_error("whisper: encoder d_model (%d) != decoder d_model (%d); cross-attention would mismatch", e.d_model,
                d.d_model);
  if (e.activation != "gelu" || d.activation != "gelu")
    return load_error("whisper: only \"gelu\" activation is supported (enc=\"%s\", dec=\"%s\")", e.activation.c_str(),
                d.activation.c_str());
  if (!hp.tie_word_embeddings)
    return load_error(
        "whisper: stt.whisper.decoder.tie_word_embeddings=false is not supported (no separate lm_head tensor in the "
        "catalog)");
  if (hp.scale_embedding)
    return load_error(
        "whisper: stt.whisper.decoder.scale_embedding=true is not supported (decoder graph does not apply the "
        "sqrt(d_model) embed scale)");
  if (hp.decoder_start_token_id < 0 || hp.no_timestamps_token_id < 0)
    return load_error("whisper: decoder_start_token_id / no_timestamps_token_id must be set");
  if (f.num_mels < 1 || f.sample_rate < 1 || f.n_fft < 1 || f.win_length < 1 || f.hop_length < 1)
    return load_error("whisper: frontend dimensions must be positive");
  if (f.win_length != f.n_fft)
    return load_error("whisper: frontend win_length (%d) != n_fft (%d); only full-length window is supported",
                f.win_length, f.n_fft);
  if (f.num_mels != e.num_mel_bins)
    return load_error("whisper: frontend num_mels (%d) != encoder num_mel_bins (%d)", f.num_mels, e.num_mel_bins);
  if (f.type != "mel") return load_error("whisper: unsupported frontend type \"%s\" (only \"mel\")", f.type.c_str());
  if (f.window != "hann" && f.window != "hann_periodic")
    return load_error("whisper: unsupported frontend window \"%s\" (only \"hann\"/\"hann_periodic\" is supported)",
                f.window.c_str());
  if (f.normalize != "whisper_logmel")
    return load_error("whisper: unsupported frontend normalize \"%s\" (only \"whisper_logmel\" is supported)",
                f.normalize.c_str());
  if (f.mel_norm != "slaney")
    return load_error("whisper: unsupported frontend mel_norm \"%s\" (only \"slaney\" is supported)", f.mel_norm.c_str());
  if (f.pad_mode != "reflect")
    return load_error("whisper: unsupported frontend pad_mode \"%s\" (only \"reflect\" is supported)", f.pad_mode.c_str());
  if (!f.center) return load_error("whisper: non-centered STFT is not supported");
  if (f.dither != 0.0f)
    return load_error("whisper: stt.frontend.dither=%g is not supported (frontend is deterministic; expected 0.0)",
                static_cast<double>(f.dither));
  return VOCRIN_STATUS_OK;
}

namespace {

// Bytes the file gives tensor `name` (0 when absent) and whether they hold `rows` rows of `width`.
bool holds_rows(const gguf_context* g, const char* name, int64_t width, int64_t rows, size_t* bytes) {
  const int64_t id = gguf_find_tensor(g, name);
  *bytes = id >= 0 ? gguf_get_tensor_size(g, id) : 0;
  if (id < 0 || width < 1 || rows < 1) return false;
  const ggml_type t = gguf_get_tensor_type(g, id);
  if (ggml_blck_size(t) < 1 || width % ggml_blck_size(t) != 0) return false;
  const size_t row = ggml_row_size(t, width);
  return row > 0 && *bytes % row == 0 && int64_t(*bytes / row) == rows;
}

vocrin_status check_id(const char* key, int32_t id, int32_t V) {
  if (id >= 0 && id < V) return VOCRIN_STATUS_OK;
  return load_error("whisper: %s=%d is outside the vocabulary of %d tokens (stt.whisper.decoder.vocab_size)", key, id, V);
}

}  // namespace

vocrin_status check_against_file(const gguf_context* g, const WhisperHParams& hp) {
  const auto& e = hp.enc;
  const auto& d = hp.dec;
  size_t bytes = 0;
  const struct {
    const char* key;
    int value;
    const char* tensor;
    int64_t width, rows;
  } sizes[] = {
      {key::kEncoderMaxSourcePositions, e.max_source_positions, tensor::kEncPosEmb, e.d_model, e.max_source_positions},
      {key::kDecoderMaxTargetPositions, d.max_target_positions, tensor::kDecPosEmb, d.d_model, d.max_target_positions},
      {key::kDecoderVocabSize, d.vocab_size, tensor::kTokenEmbd, d.d_model, d.vocab_size},
      {key::kEncoderNumMelBins, e.num_mel_bins, tensor::kConv0Weight, 3, int64_t(e.num_mel_bins) * e.d_model},
  };
  for (const auto& c : sizes)
    if (!holds_rows(g, c.tensor, c.width, c.rows, &bytes))
      return load_error("whisper: %s=%d does not match tensor \"%s\" (%zu bytes)", c.key, c.value, c.tensor, bytes);
  const struct {
    const char* key;
    int layers;
    const char* block;
    const char* probe;
  } stacks[] = {{key::kEncoderNLayers, e.n_layers, tensor::kEncBlock, kEncLayerProbe},
                {key::kDecoderNLayers, d.n_layers, tensor::kDecBlock, kDecLayerProbe}};
  for (const auto& c : stacks) {
    const std::string name = layer_tensor_name(c.block, c.layers - 1, c.probe);
    if (gguf_find_tensor(g, name.c_str()) < 0)
      return load_error("whisper: %s=%d but the file has no tensor \"%s\"", c.key, c.layers, name.c_str());
  }

  // The window: its frames must fit the encoder's positions, its samples must give those frames.
  const auto& f = hp.fe;
  const int64_t frames = f.nb_max_frames > 0 ? f.nb_max_frames : 3000;
  const int64_t samples = f.n_samples > 0 ? f.n_samples : 480000;
  if (frames > 2 * int64_t(e.max_source_positions))
    return load_error("whisper: stt.frontend.nb_max_frames=%lld needs %lld encoder positions, "
                "stt.whisper.encoder.max_source_positions is %d",
                static_cast<long long>(frames), static_cast<long long>((frames + 1) / 2), e.max_source_positions);
  if (samples / f.hop_length != frames)
    return load_error("whisper: stt.frontend.n_samples=%lld gives %lld frames of hop %d, stt.frontend.nb_max_frames is %lld",
                static_cast<long long>(samples), static_cast<long long>(samples / f.hop_length), f.hop_length,
                static_cast<long long>(frames));
  if (f.n_fft > samples || f.num_mels > f.n_fft / 2 + 1)
    return load_error("whisper: stt.frontend.n_fft=%d / num_mels=%d do not fit a window of %lld samples", f.n_fft,
                f.num_mels, static_cast<long long>(samples));

  // Every token id the run feeds or looks up.
  const int32_t V = d.vocab_size;
  vocrin_status st = VOCRIN_STATUS_OK;
  if ((st = check_id(key::kDecoderStartTokenId, hp.decoder_start_token_id, V)) != 0) return st;
  if ((st = check_id(key::kNoTimestampsTokenId, hp.no_timestamps_token_id, V)) != 0) return st;
  const std::pair<const char*, int32_t> optional_ids[] = {
      {key::kSotTokenId, hp.sot_token_id},
      {key::kTranscribeTokenId, hp.transcribe_token_id},
      {key::kTranslateTokenId, hp.translate_token_id},
      {key::kPrevSotTokenId, hp.prev_sot_token_id}};
  for (const auto& [key, id] : optional_ids)
    if (id >= 0 && (st = check_id(key, id, V)) != 0) return st;
  for (const auto& [key, list] : {std::pair{key::kSuppressTokens, &hp.suppress_tokens},
                                  std::pair{key::kBeginSuppressTokens, &hp.begin_suppress_tokens}})
    for (size_t i = 0; i < list->size(); ++i)
      if ((*list)[i] < 0 || (*list)[i] >= V)
        return load_error("whisper: %s[%zu]=%d is outside the vocabulary of %d tokens", key, i, (*list)[i], V);
  return VOCRIN_STATUS_OK;
}

vocrin_status make_mel_frontend(const WhisperHParams& hp, std::vector<float> filterbank, std::vector<float> window,
                                std::optional<vocrin::MelFrontend>* out) {
  MelFrontendConfig cfg;
  cfg.sample_rate = hp.fe.sample_rate;
  cfg.num_mels = hp.fe.num_mels;
  cfg.n_fft = hp.fe.n_fft;
  cfg.win_length = hp.fe.win_length;
  cfg.hop_length = hp.fe.hop_length;
  cfg.pre_emphasis = hp.fe.pre_emphasis;
  cfg.f_min = hp.fe.f_min;
  cfg.f_max = hp.fe.f_max;
  cfg.pad_mode = hp.fe.pad_mode;
  cfg.window = hp.fe.window;
  if (hp.fe.normalize == "whisper_logmel" || hp.fe.normalize == "per_utterance") {
    cfg.normalize = "per_utterance";
  } else {
    log_printf(VOCRIN_LOG_ERROR, "whisper: unsupported fe_normalize='%s'", hp.fe.normalize.c_str());
    return VOCRIN_STATUS_GGUF_LOAD_ERROR;
  }
  cfg.filterbank = std::move(filterbank);
  cfg.window_values = std::move(window);
  out->reset();
  out->emplace(cfg);
  return VOCRIN_STATUS_OK;
}

vocrin_status bind_tensors(ggml_context* ctx, const WhisperHParams& hp, WhisperWeights* w) {
  if (ctx == nullptr || w == nullptr) return VOCRIN_STATUS_INVALID_ARGUMENT;
  const int64_t E = hp.enc.d_model, D = hp.dec.d_model, Fe = hp.enc.ffn_dim, Fd = hp.dec.ffn_dim,
                N = hp.fe.n_fft, mels = hp.enc.num_mel_bins;
  WeightBinder b{ctx, kWho};
  w->mel_filterbank = b.v(tensor::kMelFilterbank, {N / 2 + 1, mels});
  w->window = b.v(tensor::kWindow, {N});
  w->conv0_w = b.c(tensor::kConv0Weight, {3, mels, E});
  w->conv0_b = b.v(tensor::kConv0Bias, {E});
  w->conv1_w = b.c(tensor::kConv1Weight, {3, E, E});
  w->conv1_b = b.v(tensor::kConv1Bias, {E});
  w->enc_pos_emb = b.v(tensor::kEncPosEmb, {E, hp.enc.max_source_positions});
  w->enc_norm_w = b.v(tensor::kEncNormWeight, {E});
  w->enc_norm_b = b.v(tensor::kEncNormBias, {E});
  w->enc_layers.assign(static_cast<size_t>(hp.enc.n_layers), EncoderLayer{});
  w->dec_layers.assign(static_cast<size_t>(hp.dec.n_layers), DecoderLayer{});
  auto bind_layers = [&](auto& layers, const auto& table, const char* block, int64_t width, int64_t ffn) {
    auto dim = [&](Width x) { return x == Width::ffn ? ffn : width; };
    for (int i = 0; i < int(layers.size()) && b.ok; ++i)
      for (const auto& t : table) {
        const std::string name = layer_tensor_name(block, i, t.leaf);
        layers[size_t(i)].*t.field = t.in == Width::none ? b.v(name.c_str(), {dim(t.out)})
                                                          : b.m(name.c_str(), {dim(t.in), dim(t.out)});
      }
  };
  bind_layers(w->enc_layers, encoder_layer_tensors(), tensor::kEncBlock, E, Fe);
  w->token_embd = b.m(tensor::kTokenEmbd, {D, hp.dec.vocab_size});
  w->dec_pos_emb = b.v(tensor::kDecPosEmb, {D, hp.dec.max_target_positions});
  w->dec_norm_w = b.v(tensor::kDecNormWeight, {D});
  w->dec_norm_b = b.v(tensor::kDecNormBias, {D});
  bind_layers(w->dec_layers, decoder_layer_tensors(), tensor::kDecBlock, D, Fd);
  return b.ok ? VOCRIN_STATUS_OK : VOCRIN_STATUS_GGUF_LOAD_ERROR;
}

void set_model_capabilities(vocrin_model* model) {
  if (model == nullptr) return;
  model->caps.sample_rate = 16000;
  model->caps.lang_detect = 1;
  model->caps.translate = 1;
  model->caps.timestamps = 2;
  model->features |= VOCRIN_FEATURE_BIT(VOCRIN_FEATURE_INITIAL_PROMPT) | VOCRIN_FEATURE_BIT(VOCRIN_FEATURE_FAMILY_1) |
                     VOCRIN_FEATURE_BIT(VOCRIN_FEATURE_FAMILY_2) | VOCRIN_FEATURE_BIT(VOCRIN_FEATURE_FAMILY_3);
}

}  // namespace vocrin::whisper
