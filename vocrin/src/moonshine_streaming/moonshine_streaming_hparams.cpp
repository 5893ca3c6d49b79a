// Moonshine streaming hyperparameters from GGUF keys, their checks, the weights and the
// capabilities.
#include <algorithm>
#include <cmath>
#include <string>

#include "core/family_load.h"
#include "core/logging.h"
#include "core/names.h"
#include "moonshine_streaming/moonshine_streaming.h"
#include "moonshine_streaming/moonshine_streaming_names.h"

namespace vocrin::moonshine_streaming {
namespace {

constexpr const char* kWho = "moonshine_streaming";
// Upper end of the range check_against_file accepts for pad_head_dim_to_multiple_of; 0 is accepted
// there too.
constexpr int64_t kMaxHeadPad = 256;
// Samples of one embedder frame at most (a second of audio).
constexpr int64_t kMaxFrameLen = 16000;
// The widest sliding window side, in encoder frames.
constexpr int64_t kMaxWindow = 4096;

// A key of the wrong type is treated like a missing one, and *out is written only after the value
// has proved finite, so a failed read leaves the field as it was.
vocrin_status read_required_float(const gguf_context* g, const char* key, float* out) {
  float v = 0.0f;
  if (gguf_get_f32(g, key, &v) != kKeyFound)
    return load_error("%s: required KV \"%s\" missing or wrong type", kWho, key);
  if (!std::isfinite(v)) return load_error("%s: KV %s=%g is not a finite number", kWho, key, static_cast<double>(v));
  *out = v;
  return VOCRIN_STATUS_OK;
}

// Reads the flat list of window widths, two per encoder layer: entry 2*i is the left side of layer
// i and entry 2*i+1 its right side. The length is compared with n_layers in validate_hparams and
// the values are bounded in check_against_file.
vocrin_status read_windows(const gguf_context* g, const char* key, std::vector<int32_t>* out) {
  const int64_t id = gguf_find_key(g, key);
  if (id < 0) return load_error("%s: missing required KV %s", kWho, key);
  if (gguf_get_kv_type(g, id) != GGUF_TYPE_ARRAY) return load_error("%s: KV %s is not an array", kWho, key);
  const gguf_type t = gguf_get_arr_type(g, id);
  // The element type must be settled before the raw data is cast below. Both accepted types are 4
  // bytes wide, so one cast serves them; a u32 above the int32 range turns negative and then fails
  // the window range check.
  if (t != GGUF_TYPE_UINT32 && t != GGUF_TYPE_INT32)
    return load_error("%s: KV %s array element type is not u32/i32 (got %d)", kWho, key, int(t));
  const size_t n = gguf_get_arr_n(g, id);
  out->clear();
  // An empty array passes here with *out cleared, before its data pointer is looked at.
  // validate_hparams refuses it later, since at least one layer means at least two entries.
  if (n == 0) return VOCRIN_STATUS_OK;
  const auto* data = static_cast<const int32_t*>(gguf_get_arr_data(g, id));
  if (data == nullptr) return load_error("%s: KV %s is not an array", kWho, key);
  out->assign(data, data + n);
  return VOCRIN_STATUS_OK;
}

}  // namespace

// Fills *hp key by key and then validates it as a whole. On failure *hp may be partly written, so
// callers must go by the status. Nothing here looks at the tokenizer or the tensors;
// check_against_file does that afterwards.
vocrin_status read_hparams(const gguf_context* g, MoonshineStreamingHParams* hp) {
  if (g == nullptr || hp == nullptr) return VOCRIN_STATUS_INVALID_ARGUMENT;
  auto& e = hp->enc;
  auto& d = hp->dec;
  KeyReader r(g, kWho);
  // Order matters in this chain: the read of encoder_hidden_size is handed e.d_model, so the
  // encoder stack has to be read before it. Required keys have no fallback, while the optional
  // ones name theirs in the call.
  r.stack(key::kEncoderPrefix, &e, {{key::kEncoderHeadDim, &e.head_dim}})
      .then([&] { return read_required_float(g, key::kEncoderFrameMs, &e.frame_ms); })
      .required(key::kEncoderFrameLen, &e.frame_len)
      .then([&] { return read_windows(g, key::kEncoderSlidingWindows, &e.windows); })
      .stack(key::kDecoderPrefix, &d, {{key::kDecoderHeadDim, &d.head_dim}})
      .required(key::kDecoderVocabSize, &d.vocab_size)
      .required(key::kDecoderMaxPositionEmbeddings, &d.max_position_embeddings)
      .optional(key::kDecoderTieWordEmbeddings, false, &hp->tie_word_embeddings)
      .required(key::kBosTokenId, &hp->bos_token_id)
      .required(key::kEosTokenId, &hp->eos_token_id)
      .required(key::kPadTokenId, &hp->pad_token_id)
      .required(key::kDecoderStartTokenId, &hp->decoder_start_token_id)
      .optional(key::kPartialRotaryFactor, 0.8f, &hp->partial_rotary_factor)
      .optional(key::kRopeTheta, 10000.0f, &hp->rope_theta)
      .optional(key::kAttentionBias, false, &hp->attention_bias)
      .optional(key::kPadHeadDimToMultipleOf, 0, &hp->pad_head_dim_to_multiple_of)
      .optional(key::kCmvnEps, 1e-6f, &hp->cmvn_eps)
      .then([&] { return read_optional_int(g, key::kEncoderHiddenSize, kWho, e.d_model, &hp->encoder_hidden_size); })
      .optional(key::kAdapterHasProj, false, &hp->adapter_has_proj)
      .required(key::kFrontendType, &hp->fe.type)
      .required(key::kFrontendSampleRate, &hp->fe.sample_rate)
      .optional(key::kCapabilityLangDetect, false, &hp->lang_detect)
      .optional(key::kCapabilityTranslate, false, &hp->translate)
      .optional(key::kCapabilityTimestamps, false, &hp->timestamps)
      .optional(key::kCapabilityStreaming, true, &hp->streaming);
  // Validation runs only when each read succeeded, because it compares fields with one another and
  // a half-filled struct would give misleading messages.
  return r.ok() ? validate_hparams(*hp) : r.status();
}

// Checks the values against each other and against what this family supports, without touching the
// file. The first broken rule ends the check with its own message. Later code leans on these rules
// for its divisions, array indexes and tensor shapes.
vocrin_status validate_hparams(const MoonshineStreamingHParams& hp) {
  const auto& e = hp.enc;
  const auto& d = hp.dec;
  // Positivity comes first because later steps rely on it: size_t(e.n_layers) below would turn a
  // negative count into a huge one.
  if (e.n_layers < 1 || e.d_model < 1 || e.n_heads < 1 || e.head_dim < 1 || e.ffn_dim < 1)
    return load_error("moonshine_streaming: encoder hparams must be positive");
  // The encoder heads together may be narrower than the model, since the attention projections
  // have a width of their own (kEncHeads). With d_model 320, 8 heads of 40 pass and 8 heads of 48
  // (384) are refused. The product is taken in 64 bits so that large values cannot wrap.
  if (int64_t(e.d_model) < int64_t(e.n_heads) * e.head_dim)
    return load_error("moonshine_streaming: encoder d_model (%d) < n_heads (%d) * head_dim (%d)", e.d_model,
                      e.n_heads, e.head_dim);
  if (d.n_layers < 1 || d.d_model < 1 || d.n_heads < 1 || d.head_dim < 1 || d.ffn_dim < 1 ||
      d.max_position_embeddings < 1 || d.vocab_size < 1)
    return load_error("moonshine_streaming: decoder hparams must be positive");
  // The decoder needs exact equality: the weight table has no separate head width for it, so its
  // attention is sized by d_model alone.
  if (int64_t(d.d_model) != int64_t(d.n_heads) * d.head_dim)
    return load_error("moonshine_streaming: decoder d_model (%d) != n_heads (%d) * head_dim (%d)", d.d_model,
                      d.n_heads, d.head_dim);
  if (e.activation != "gelu")
    return load_error("moonshine_streaming: only \"gelu\" encoder activation supported (got \"%s\")",
                      e.activation.c_str());
  if (d.activation != "silu")
    return load_error("moonshine_streaming: only \"silu\" decoder activation supported (got \"%s\")",
                      d.activation.c_str());
  // The weight table lists lm_head as a tensor of its own that is not optional, so a tied model
  // would not fit it.
  if (hp.tie_word_embeddings)
    return load_error(
        "moonshine_streaming: tie_word_embeddings=true is not supported (reference always carries a separate "
        "proj_out.weight)");
  // The attention rows of the weight table bind weights only, so there would be no place for the
  // bias tensors.
  if (hp.attention_bias) return load_error("moonshine_streaming: attention_bias=true is not supported");
  // Written as a negated range so that NaN, for which both comparisons are false, is refused as
  // well.
  if (!(hp.partial_rotary_factor > 0.0f && hp.partial_rotary_factor <= 1.0f))
    return load_error("moonshine_streaming: invalid partial_rotary_factor=%g (expected (0, 1])",
                      static_cast<double>(hp.partial_rotary_factor));
  // A factor that rotates fewer than two dimensions of a head leaves the rotary tensors empty.
  for (const int hd : {hp.enc.head_dim, hp.dec.head_dim})
    if (rotary_dims(hp.partial_rotary_factor, hd) < 2)
      return load_error("moonshine_streaming: %s=%g rotates no dimension of a head of %d", key::kPartialRotaryFactor,
                        static_cast<double>(hp.partial_rotary_factor), hd);
  if (hp.fe.type != "raw")
    return load_error("moonshine_streaming: unsupported frontend type \"%s\" (only \"raw\")", hp.fe.type.c_str());
  // The rate is fixed because interval_frames, position_limit_ms and the reported capabilities all
  // calculate with 16000 samples per second.
  if (hp.fe.sample_rate != 16000)
    return load_error("moonshine_streaming: unsupported sample_rate=%d (only 16000 Hz)", hp.fe.sample_rate);
  // encode_window and run divide by frame_len, so zero must not get past this point.
  if (e.frame_len < 1) return load_error("moonshine_streaming: invalid encoder frame_len=%d", e.frame_len);
  // encode_window indexes entries 2*i and 2*i+1 for the mask of layer i, so a 6-layer encoder
  // needs exactly 12 entries.
  if (e.windows.size() != size_t(2) * size_t(e.n_layers))
    return load_error("moonshine_streaming: encoder.sliding_windows length %zu != 2 * n_layers (%d)", e.windows.size(),
                      e.n_layers);
  if (hp.encoder_hidden_size != e.d_model)
    return load_error("moonshine_streaming: encoder_hidden_size (%d) disagrees with encoder.d_model (%d)",
                      hp.encoder_hidden_size, e.d_model);
  // Only negative ids are caught here; how the ids relate to the vocabulary size is left to
  // check_against_file.
  if (hp.bos_token_id < 0 || hp.eos_token_id < 0 || hp.pad_token_id < 0 || hp.decoder_start_token_id < 0)
    return load_error("moonshine_streaming: special token IDs must be set");
  // Without a projection the adapted frames enter the decoder as they are.
  if (!hp.adapter_has_proj && e.d_model != d.d_model)
    return load_error("moonshine_streaming: enc_h (%d) != dec_h (%d) but adapter_has_proj=false", e.d_model,
                      d.d_model);
  return VOCRIN_STATUS_OK;
}

// Second stage, for a struct that read_hparams has accepted and a tokenizer that is already
// loaded. It bounds the sizes first and only then builds the list of expected tensors from them,
// so that an absurd header value is refused before it shapes that list.
vocrin_status check_against_file(const gguf_context* g, const MoonshineStreamingHParams& hp, const Tokenizer& tok) {
  const auto& e = hp.enc;
  const auto& d = hp.dec;
  // Each layer owns several tensors, so the tensor count is a ceiling for the layer count: a file
  // with 200 tensors cannot hold 201 layers.
  const int64_t n_tensors = gguf_get_n_tensors(g);
  vocrin_status st =
      check_ranges(kWho, {{"stt.moonshine_streaming.encoder.n_layers", e.n_layers, 1, n_tensors},
                          {"stt.moonshine_streaming.encoder.d_model", e.d_model, 1, kMaxWidth},
                          {"stt.moonshine_streaming.encoder.ffn_dim", e.ffn_dim, 1, kMaxWidth},
                          {key::kEncoderHeadDim, e.head_dim, 1, kMaxWidth},
                          {key::kEncoderFrameLen, e.frame_len, 1, kMaxFrameLen},
                          {"stt.moonshine_streaming.decoder.n_layers", d.n_layers, 1, n_tensors},
                          {"stt.moonshine_streaming.decoder.d_model", d.d_model, 1, kMaxWidth},
                          {"stt.moonshine_streaming.decoder.ffn_dim", d.ffn_dim, 1, kMaxWidth},
                          {key::kDecoderMaxPositionEmbeddings, d.max_position_embeddings, 1, kMaxPositions},
                          {key::kPadHeadDimToMultipleOf, hp.pad_head_dim_to_multiple_of, 0, kMaxHeadPad}});
  if (st != VOCRIN_STATUS_OK) return st;
  // With entries of at most 4096, one layer adds at most 4095 frames to total_lookback or
  // total_lookahead. Zero is allowed and counts there like a width of 1.
  for (size_t i = 0; i < e.windows.size(); ++i)
    if (e.windows[i] < 0 || e.windows[i] > kMaxWindow)
      return load_error("moonshine_streaming: %s entry %zu=%d is outside [0, %lld]", key::kEncoderSlidingWindows, i,
                        e.windows[i], static_cast<long long>(kMaxWindow));
  // The negated comparison refuses NaN too; the same form is used for cmvn_eps below, where zero
  // is allowed.
  if (!(hp.rope_theta > 0.0f))
    return load_error("moonshine_streaming: %s=%g must be above 0", key::kRopeTheta,
                      static_cast<double>(hp.rope_theta));
  if (!(hp.cmvn_eps >= 0.0f))
    return load_error("moonshine_streaming: %s=%g must not be negative", key::kCmvnEps,
                      static_cast<double>(hp.cmvn_eps));
  st = check_token_ids(kWho, key::kDecoderVocabSize, d.vocab_size,
                       {{key::kDecoderStartTokenId, hp.decoder_start_token_id},
                        {key::kEosTokenId, hp.eos_token_id},
                        {key::kBosTokenId, hp.bos_token_id},
                        {key::kPadTokenId, hp.pad_token_id}});
  // Runs only when the special ids passed, so the first error is the one reported.
  if (st == VOCRIN_STATUS_OK) st = check_token_list(kWho, key::kDecoderVocabSize, d.vocab_size, tok);
  if (st != VOCRIN_STATUS_OK) return st;
  // This list is a local vector, so the changes made to it below leave the shared weight table as
  // it is.
  std::vector<TableTensor> list = weight_table().list(table_widths(hp));
  // Settles the one optional row by adapter_has_proj. Without a projection the row is dropped, as
  // its output width is 0; with one, the row loses its optional mark and the tensor must be in the
  // file.
  list.erase(std::remove_if(list.begin(), list.end(),
                            [&](TableTensor& t) {
                              if (t.name != tensor::kAdapterProj) return false;
                              t.optional = false;
                              return !hp.adapter_has_proj;
                            }),
             list.end());
  return check_file_tensors(g, list, kWho);
}

// Looks up the weights in ctx by the names and shapes of the weight table. On success w->proj is
// non-null exactly when adapter_has_proj is set.
vocrin_status bind_tensors(ggml_context* ctx, const MoonshineStreamingHParams& hp, MoonshineStreamingWeights* w) {
  if (ctx == nullptr || w == nullptr) return VOCRIN_STATUS_INVALID_ARGUMENT;
  const vocrin_status st = weight_table().bind(ctx, table_widths(hp), kWho, w);
  if (st != VOCRIN_STATUS_OK) return st;
  // The projection's row is optional in the table, so binding alone does not settle it. The flag
  // decides: the pointer is cleared when the flag is off, and a missing tensor is an error when it
  // is on.
  if (!hp.adapter_has_proj) {
    w->proj = nullptr;
  } else if (w->proj == nullptr) {
    return load_error("%s: missing tensor \"%s\"", kWho, tensor::kAdapterProj);
  }
  return VOCRIN_STATUS_OK;
}

// Sets the family's defaults. load_steps calls it before reading the capabilities from the file,
// so values found there can replace these.
void set_model_capabilities(vocrin_model* model) {
  if (model == nullptr) return;
  model->caps.sample_rate = 16000;
  model->caps.timestamps = 0;
  model->caps.translate = 0;
  model->caps.streaming = 1;
  model->features |= VOCRIN_FEATURE_BIT(VOCRIN_FEATURE_FAMILY_3);
}

// Adds up how many past frames one output frame can depend on through the whole encoder stack. A
// left width w contributes w - 1, and 0 counts as 1. Windows {16, 4, 8, 2} give 15 + 7 = 22.
int total_lookback(const MoonshineStreamingHParams& hp) {
  int L = 0;
  for (size_t i = 0; i + 1 < hp.enc.windows.size(); i += 2) L += std::max(hp.enc.windows[i], 1) - 1;
  return L;
}

// The same sum over the right widths, that is the future frames an output has to wait for. Windows
// {16, 4, 8, 2} give 3 + 1 = 4.
int total_lookahead(const MoonshineStreamingHParams& hp) {
  int R = 0;
  for (size_t i = 0; i + 1 < hp.enc.windows.size(); i += 2) R += std::max(hp.enc.windows[i + 1], 1) - 1;
  return R;
}

// Turns an interval in milliseconds into frames of spf samples, rounded up and at least 1; -1
// selects 240 ms. With spf 1280, 240 ms is exactly 3 frames, while 250 ms is 3.125 and becomes 4.
int interval_frames(int ms, int spf) {
  if (ms == -1) ms = 240;
  if (spf < 1) return 1;
  // Needs 64 bits: from 134218 ms on, ms * 16000 no longer fits an int.
  const int64_t num = int64_t(ms) * 16000, den = int64_t(spf) * 1000;
  return int(std::max<int64_t>(1, (num + den - 1) / den));
}

// The audio length that fills the position table. One position covers 4 embedder frames and 16
// samples make a millisecond, so 4096 positions with frame_len 80 give 4096 * 4 * 80 / 16 = 81920
// ms.
int64_t position_limit_ms(const MoonshineStreamingHParams& hp) {
  return int64_t(hp.dec.max_position_embeddings) * 4 * hp.enc.frame_len / 16;
}

}  // namespace vocrin::moonshine_streaming
