// Whisper hyperparameters from GGUF keys, their validation, the mel front end and the weight table.
#include <cstdio>
#include <cstring>

#include "core/family_load.h"
#include "core/logging.h"
#include "core/mel_frontend_file.h"
#include "core/names.h"
#include "core/tensor_load.h"
#include "whisper/whisper.h"
#include "whisper/whisper_names.h"

namespace vocrin::whisper {
namespace {

constexpr const char* kWho = "whisper";

}  // namespace

// An absent key is success and leaves *out untouched, so the caller's vector keeps its earlier
// contents. A key of another type is a load error.
vocrin_status read_i32_array(const gguf_context* g, const char* key, std::vector<int32_t>* out) {
  if (g == nullptr || out == nullptr) return VOCRIN_STATUS_INVALID_ARGUMENT;
  const int64_t id = gguf_find_key(g, key);
  if (id < 0) return VOCRIN_STATUS_OK;
  // The array test has to come first: gguf_get_arr_type may be asked only about a KV that is an
  // array.
  if (gguf_get_kv_type(g, id) != GGUF_TYPE_ARRAY || gguf_get_arr_type(g, id) != GGUF_TYPE_INT32)
    return load_error("%s: KV %s has wrong type (expected int32 array)", kWho, key);
  const size_t n = gguf_get_arr_n(g, id);
  const auto* data = static_cast<const int32_t*>(gguf_get_arr_data(g, id));
  // Copies the values out of the gguf context, so the vector stays valid after g is freed. An
  // array with no elements gives an empty vector.
  out->assign(data, data + n);
  return VOCRIN_STATUS_OK;
}

// Fills *hp through one chained reader, which gathers the outcome in r; the two token lists join
// the chain through then(), so their status lands there too. On failure *hp may be partly filled
// and must not be used.
vocrin_status read_hparams(const gguf_context* g, WhisperHParams* hp) {
  if (g == nullptr || hp == nullptr) return VOCRIN_STATUS_INVALID_ARGUMENT;
  auto& e = hp->enc;
  auto& d = hp->dec;
  auto& f = hp->fe;
  KeyReader r(g, kWho);
  // An optional token id defaults to -1, the mark for absent that load_steps and
  // check_against_file test with < 0. Zero in n_samples and nb_max_frames likewise means not
  // given, and check_against_file puts the standard window in its place.
  r.stack(key::kEncoderStack, &e,
          {{key::kEncoderNumMelBins, &e.num_mel_bins}, {key::kEncoderMaxSourcePositions, &e.max_source_positions}})
      .stack(key::kDecoderStack, &d,
             {{key::kDecoderMaxTargetPositions, &d.max_target_positions}, {key::kDecoderVocabSize, &d.vocab_size}})
      .optional(key::kDecoderTieWordEmbeddings, true, &hp->tie_word_embeddings)
      .optional(key::kDecoderScaleEmbedding, false, &hp->scale_embedding)
      .required(key::kDecoderStartTokenId, &hp->decoder_start_token_id)
      .required(key::kNoTimestampsTokenId, &hp->no_timestamps_token_id)
      .optional(key::kSotTokenId, -1, &hp->sot_token_id)
      .optional(key::kTranscribeTokenId, -1, &hp->transcribe_token_id)
      .optional(key::kTranslateTokenId, -1, &hp->translate_token_id)
      .optional(key::kPrevSotTokenId, -1, &hp->prev_sot_token_id)
      .then([&] { return read_i32_array(g, key::kSuppressTokens, &hp->suppress_tokens); })
      .then([&] { return read_i32_array(g, key::kBeginSuppressTokens, &hp->begin_suppress_tokens); })
      .required(key::kFrontendType, &f.type)
      .required(key::kFrontendNumMels, &f.num_mels)
      .required(key::kFrontendSampleRate, &f.sample_rate)
      .required(key::kFrontendNFft, &f.n_fft)
      .required(key::kFrontendWinLength, &f.win_length)
      .required(key::kFrontendHopLength, &f.hop_length)
      .required(key::kFrontendWindow, &f.window)
      .required(key::kFrontendNormalize, &f.normalize)
      .optional(key::kFrontendDither, 0.0f, &f.dither)
      .optional(key::kFrontendPreEmphasis, 0.0f, &f.pre_emphasis)
      .optional(key::kFrontendFMin, 0.0f, &f.f_min)
      .optional(key::kFrontendFMax, 8000.0f, &f.f_max)
      .optional(key::kFrontendPadMode, "reflect", &f.pad_mode)
      .optional(key::kFrontendCenter, true, &f.center)
      .optional(key::kFrontendMelNorm, "slaney", &f.mel_norm)
      .optional(key::kFrontendChunkLength, 0, &f.chunk_length)
      .optional(key::kFrontendNSamples, 0, &f.n_samples)
      .optional(key::kFrontendNbMaxFrames, 0, &f.nb_max_frames)
      .optional(key::kCapabilityLangDetect, false, &hp->lang_detect)
      .optional(key::kCapabilityTranslate, false, &hp->translate)
      .optional(key::kCapabilityTimestamps, false, &hp->timestamps);
  if (!r.ok()) return r.status();
  // Has to run after the status test, when decoder_start_token_id is known to be read. With a
  // start id of 7 and no sot key, sot_token_id goes from -1 to 7, so later code sees a usable id.
  if (hp->sot_token_id < 0) hp->sot_token_id = hp->decoder_start_token_id;
  return validate_hparams(*hp);
}

// Looks at the values alone, without the file, and returns at the first mismatch. read_hparams
// ends with it, so check_against_file and load_steps can rely on positive sizes, for instance when
// dividing by hop_length.
vocrin_status validate_hparams(const WhisperHParams& hp) {
  const auto& e = hp.enc;
  const auto& d = hp.dec;
  const auto& f = hp.fe;
  vocrin_status st =
      check_stack_sizes(kWho, "encoder", "encoder", e, e.num_mel_bins >= 1 && e.max_source_positions >= 1);
  if (st != VOCRIN_STATUS_OK) return st;
  st = check_stack_sizes(kWho, "decoder", "decoder", d, d.max_target_positions >= 1 && d.vocab_size >= 1);
  if (st != VOCRIN_STATUS_OK) return st;
  // Cross-attention projects encoder output with decoder weights; pack_at_load even sizes its
  // encoder output tensor by the decoder's d_model, so the two widths have to be one number.
  if (e.d_model != d.d_model)
    return load_error("whisper: encoder d_model (%d) != decoder d_model (%d); cross-attention would mismatch", e.d_model,
                d.d_model);
  if (e.activation != "gelu" || d.activation != "gelu")
    return load_error("whisper: only \"gelu\" activation is supported (enc=\"%s\", dec=\"%s\")", e.activation.c_str(),
                d.activation.c_str());
  // The weight table binds token_embd and no separate output matrix, so the logits can come only
  // from the shared embedding.
  if (!hp.tie_word_embeddings)
    return load_error(
        "whisper: stt.whisper.decoder.tie_word_embeddings=false is not supported (no separate lm_head tensor in the "
        "catalog)");
  if (hp.scale_embedding)
    return load_error(
        "whisper: stt.whisper.decoder.scale_embedding=true is not supported (decoder graph does not apply the "
        "sqrt(d_model) embed scale)");
  // Only the lower bound is tested here; check_against_file compares both ids with the vocabulary
  // size.
  if (hp.decoder_start_token_id < 0 || hp.no_timestamps_token_id < 0)
    return load_error("whisper: decoder_start_token_id / no_timestamps_token_id must be set");
  if (f.num_mels < 1 || f.sample_rate < 1 || f.n_fft < 1 || f.win_length < 1 || f.hop_length < 1)
    return load_error("whisper: frontend dimensions must be positive");
  // load_steps reads n_fft window values while the mel config is given win_length, so the two must
  // agree.
  if (f.win_length != f.n_fft)
    return load_error("whisper: frontend win_length (%d) != n_fft (%d); only full-length window is supported",
                f.win_length, f.n_fft);
  // load_steps sizes the filterbank by the frontend's num_mels, table_widths by the encoder's
  // num_mel_bins. Equality keeps both shapes the same and makes the mel rows fit the first
  // convolution.
  if (f.num_mels != e.num_mel_bins)
    return load_error("whisper: frontend num_mels (%d) != encoder num_mel_bins (%d)", f.num_mels, e.num_mel_bins);
  if (f.type != "mel") return load_error("whisper: unsupported frontend type \"%s\" (only \"mel\")", f.type.c_str());
  if (f.window != "hann" && f.window != "hann_periodic")
    return load_error("whisper: unsupported frontend window \"%s\" (only \"hann\"/\"hann_periodic\" is supported)",
                f.window.c_str());
  // Narrower than make_mel_frontend, which also takes "per_utterance": hyperparameters that come
  // through read_hparams can carry only this one name.
  if (f.normalize != "whisper_logmel")
    return load_error("whisper: unsupported frontend normalize \"%s\" (only \"whisper_logmel\" is supported)",
                f.normalize.c_str());
  if (f.mel_norm != "slaney")
    return load_error("whisper: unsupported frontend mel_norm \"%s\" (only \"slaney\" is supported)", f.mel_norm.c_str());
  if (f.pad_mode != "reflect")
    return load_error("whisper: unsupported frontend pad_mode \"%s\" (only \"reflect\" is supported)", f.pad_mode.c_str());
  if (!f.center) return load_error("whisper: non-centered STFT is not supported");
  // An exact comparison is right here, since the default is the literal 0.0f; a NaN compares
  // unequal and is refused as well.
  if (f.dither != 0.0f)
    return load_error("whisper: stt.frontend.dither=%g is not supported (frontend is deterministic; expected 0.0)",
                static_cast<double>(f.dither));
  return VOCRIN_STATUS_OK;
}

namespace {

// Bytes the file gives tensor `name` (0 when absent) and whether they hold `rows` rows of `width`.
bool holds_rows(const gguf_context* g, const char* name, int64_t width, int64_t rows, size_t* bytes) {
  // *bytes is set before any test can fail, because the caller prints it in its error message.
  const int64_t id = gguf_find_tensor(g, name);
  *bytes = id >= 0 ? gguf_get_tensor_size(g, id) : 0;
  if (id < 0 || width < 1 || rows < 1) return false;
  const ggml_type t = gguf_get_tensor_type(g, id);
  // Quantized types store whole blocks, so a row must be a multiple of the block size;
  // ggml_row_size depends on that. A Q8_0 row of 384 is 12 blocks of 32 values, a width of 400 is
  // refused.
  if (ggml_blck_size(t) < 1 || width % ggml_blck_size(t) != 0) return false;
  const size_t row = ggml_row_size(t, width);
  // Dividing the real size avoids multiplying file-given counts, which could overflow. For F32
  // rows of width 4 a row is 16 bytes: 48 bytes are 3 rows, while 60 bytes leave a remainder of 12
  // and fail.
  return row > 0 && *bytes % row == 0 && int64_t(*bytes / row) == rows;
}

}  // namespace

// Holds the declared sizes against the tensors really in the file. load_steps calls it right after
// read_hparams, before it sizes any buffer or loads weights by these numbers.
vocrin_status check_against_file(const gguf_context* g, const WhisperHParams& hp) {
  const auto& e = hp.enc;
  const auto& d = hp.dec;
  size_t bytes = 0;
  // Each row pairs a hyperparameter with a tensor whose size proves it. The convolution kernel is
  // 3 wide, so its mel and model dimensions are folded into one row count: 80 mels and a d_model
  // of 384 give 30720 rows of 3. The cast keeps that product in 64 bits.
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
  // Layers count from 0, so n_layers = 4 looks for the probe tensor of block 3. Finding the last
  // block shows that the declared count does not run past the file.
  for (const auto& c : stacks) {
    const std::string name = layer_tensor_name(c.block, c.layers - 1, c.probe);
    if (gguf_find_tensor(g, name.c_str()) < 0)
      return load_error("whisper: %s=%d but the file has no tensor \"%s\"", c.key, c.layers, name.c_str());
  }
  vocrin_status st = check_stack_ranges(g, kWho, key::kEncoderStack, e, tensor::kEncBlock);
  if (st == VOCRIN_STATUS_OK) st = check_stack_ranges(g, kWho, key::kDecoderStack, d, tensor::kDecBlock);
  if (st != VOCRIN_STATUS_OK) return st;

  // The window: its frames must fit the encoder's positions, its samples must give those frames.
  const auto& f = hp.fe;
  // The 3000 frames match the fallback in pack_at_load; change them together. Each key falls back
  // separately, so n_samples = 240000 alone, at hop 160, gives 1500 frames against the default
  // 3000 and is refused below.
  const int64_t frames = f.nb_max_frames > 0 ? f.nb_max_frames : 3000;
  const int64_t samples = f.n_samples > 0 ? f.n_samples : 480000;
  // The encoder turns two mel frames into one position: 1500 positions hold 3000 frames. The
  // message rounds up, so 3001 frames are reported as needing 1501.
  if (frames > 2 * int64_t(e.max_source_positions))
    return load_error("whisper: stt.frontend.nb_max_frames=%lld needs %lld encoder positions, "
                "stt.whisper.encoder.max_source_positions is %d",
                static_cast<long long>(frames), static_cast<long long>((frames + 1) / 2), e.max_source_positions);
  // Integer division drops a tail shorter than one hop: at hop 160, 480000 and 480100 samples both
  // give 3000 frames.
  if (samples / f.hop_length != frames)
    return load_error("whisper: stt.frontend.n_samples=%lld gives %lld frames of hop %d, stt.frontend.nb_max_frames is %lld",
                static_cast<long long>(samples), static_cast<long long>(samples / f.hop_length), f.hop_length,
                static_cast<long long>(frames));
  // A real FFT of n_fft points has n_fft / 2 + 1 bins, so n_fft = 400 allows at most 201 mel
  // bands.
  if (f.n_fft > samples || f.num_mels > f.n_fft / 2 + 1)
    return load_error("whisper: stt.frontend.n_fft=%d / num_mels=%d do not fit a window of %lld samples", f.n_fft,
                f.num_mels, static_cast<long long>(samples));

  // Every token id the run feeds or looks up.
  const int32_t V = d.vocab_size;
  st = check_token_ids(kWho, key::kDecoderVocabSize, V,
                       {{key::kDecoderStartTokenId, hp.decoder_start_token_id},
                        {key::kNoTimestampsTokenId, hp.no_timestamps_token_id}});
  if (st != VOCRIN_STATUS_OK) return st;
  const std::pair<const char*, int32_t> optional_ids[] = {
      {key::kSotTokenId, hp.sot_token_id},
      {key::kTranscribeTokenId, hp.transcribe_token_id},
      {key::kTranslateTokenId, hp.translate_token_id},
      {key::kPrevSotTokenId, hp.prev_sot_token_id}};
  // The id test short-circuits, so an absent id skips the check and leaves st at OK from the step
  // before.
  for (const auto& [key, id] : optional_ids)
    if (id >= 0 && (st = check_token_ids(kWho, key::kDecoderVocabSize, V, {{key, id}})) != 0) return st;
  // Unlike the optional ids, a list entry has no absent mark: a negative one is an error, and with
  // V = 100 the valid range is 0 to 99. Empty lists pass. The pairs hold pointers, so the vectors
  // are not copied.
  for (const auto& [key, list] : {std::pair{key::kSuppressTokens, &hp.suppress_tokens},
                                  std::pair{key::kBeginSuppressTokens, &hp.begin_suppress_tokens}})
    for (size_t i = 0; i < list->size(); ++i)
      if ((*list)[i] < 0 || (*list)[i] >= V)
        return load_error("whisper: %s[%zu]=%d is outside the vocabulary of %d tokens", key, i, (*list)[i], V);
  return VOCRIN_STATUS_OK;
}

// Takes both tables by value and moves them into the config, so a caller that moves its vectors in
// avoids a copy.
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
  // Both accepted names become the one the shared front end knows.
  if (hp.fe.normalize == "whisper_logmel" || hp.fe.normalize == "per_utterance") {
    cfg.normalize = "per_utterance";
  } else {
    log_printf(VOCRIN_LOG_ERROR, "whisper: unsupported fe_normalize='%s'", hp.fe.normalize.c_str());
    return VOCRIN_STATUS_GGUF_LOAD_ERROR;
  }
  cfg.filterbank = std::move(filterbank);
  cfg.window_values = std::move(window);
  // Runs before *out is touched, so a refused config leaves an earlier front end in place.
  if (vocrin_status st = check_mel_config(kWho, cfg); st != VOCRIN_STATUS_OK) return st;
  out->reset();
  out->emplace(cfg);
  return VOCRIN_STATUS_OK;
}

// Runs as the callback of load_weights. load_steps has by then checked the file against the same
// table and widths, so both must keep coming from weight_table and table_widths.
vocrin_status bind_tensors(ggml_context* ctx, const WhisperHParams& hp, WhisperWeights* w) {
  return weight_table().bind(ctx, table_widths(hp), kWho, w);
}

// Writes the family's defaults. load_steps calls it before read_file_capabilities; in the reverse
// order these assignments would overwrite what the file declares. Feature bits are or-ed in, so
// bits set earlier survive.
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
