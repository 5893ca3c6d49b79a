// Moonshine hyperparameters from GGUF keys, their validation, the weight table and the
// capabilities.
#include <cmath>
#include <string>

#include "core/family_load.h"
#include "core/logging.h"
#include "core/names.h"
#include "moonshine/moonshine.h"
#include "moonshine/moonshine_names.h"

namespace vocrin::moonshine {
namespace {

// Turns a file's metadata into checked hyperparameters and ties them to its tensors. read_hparams
// collects the keys and hands them to validate_hparams, which tests the values against each other
// and against what the graph builders support; check_against_file then compares them with the
// file's tensors and tokenizer. bind_tensors comes last and relies on those checks having passed.
// The graph code divides by and indexes with these values with few tests of its own, so a new
// hyperparameter needs its limits set here.
constexpr const char* kWho = "moonshine";
// The widest head multiple an attention kernel asks for.
constexpr int64_t kMaxHeadPad = 256;

}  // namespace

// Replaces *out with the key's integers. An empty array counts as success and leaves *out empty;
// for the stem arrays, the three-entry test in validate_hparams catches that later.
vocrin_status read_int_array(const gguf_context* g, const char* key, std::vector<int32_t>* out) {
  if (g == nullptr || out == nullptr) return VOCRIN_STATUS_INVALID_ARGUMENT;
  const int64_t id = gguf_find_key(g, key);
  if (id < 0) return load_error("%s: missing required KV %s", kWho, key);
  if (gguf_get_kv_type(g, id) != GGUF_TYPE_ARRAY) return load_error("%s: KV %s is not an array", kWho, key);
  // The element type is tested before the data is touched, because the copy below reads 32-bit
  // elements and any other width would be misread.
  const gguf_type t = gguf_get_arr_type(g, id);
  if (t != GGUF_TYPE_UINT32 && t != GGUF_TYPE_INT32)
    return load_error("%s: KV %s array element type is not u32/i32 (got %d)", kWho, key, int(t));
  const size_t n = gguf_get_arr_n(g, id);
  out->clear();
  if (n == 0) return VOCRIN_STATUS_OK;
  // A u32 beyond int range comes out negative, 4294967295 as -1, and validate_hparams then refuses
  // it in the stem arrays for not being positive.
  const auto* data = static_cast<const int32_t*>(gguf_get_arr_data(g, id));
  if (data == nullptr) return load_error("%s: KV %s is not an array", kWho, key);
  out->assign(data, data + n);  // u32 values of int range read the same
  return VOCRIN_STATUS_OK;
}

// Defaults exist only for the optional keys; a missing required one fails the read. Without a
// padding key the multiple is 0, which attention_dims takes as no padding.
vocrin_status read_hparams(const gguf_context* g, MoonshineHParams* hp) {
  if (g == nullptr || hp == nullptr) return VOCRIN_STATUS_INVALID_ARGUMENT;
  auto& d = hp->dec;
  KeyReader r(g, kWho);
  r.stack(key::kEncoderStack, &hp->enc)
      .stack(key::kDecoderStack, &d)
      .required(key::kDecoderVocabSize, &d.vocab_size)
      .required(key::kDecoderMaxPositionEmbeddings, &d.max_position_embeddings)
      .optional(key::kDecoderTieWordEmbeddings, true, &hp->tie_word_embeddings)
      .required(key::kBosTokenId, &hp->bos_token_id)
      .required(key::kEosTokenId, &hp->eos_token_id)
      .required(key::kPadTokenId, &hp->pad_token_id)
      .required(key::kDecoderStartTokenId, &hp->decoder_start_token_id)
      .optional(key::kPartialRotaryFactor, 0.9f, &hp->partial_rotary_factor)
      .optional(key::kRopeTheta, 10000.0f, &hp->rope_theta)
      .optional(key::kAttentionBias, false, &hp->attention_bias)
      .optional(key::kPadHeadDimToMultipleOf, 0, &hp->pad_head_dim_to_multiple_of)
      .then([&] { return read_int_array(g, key::kConvStemChannels, &hp->channels); })
      .then([&] { return read_int_array(g, key::kConvStemKernelSizes, &hp->kernel_sizes); })
      .then([&] { return read_int_array(g, key::kConvStemStrides, &hp->strides); })
      .optional(key::kConvStemGroupnormNumGroups, 1, &hp->groupnorm_num_groups)
      .optional(key::kConvStemGroupnormEps, 1e-5f, &hp->groupnorm_eps)
      .required(key::kFrontendType, &hp->fe.type)
      .required(key::kFrontendSampleRate, &hp->fe.sample_rate)
      .optional(key::kCapabilityLangDetect, false, &hp->lang_detect)
      .optional(key::kCapabilityTranslate, false, &hp->translate)
      .optional(key::kCapabilityTimestamps, false, &hp->timestamps);
  // Validation waits for a complete read, so it does not judge fields that were left unfilled.
  return r.ok() ? validate_hparams(*hp) : r.status();
}

// Needs nothing but the values themselves. Several refusals mirror choices fixed in the graph
// builders, so supporting another variant means changing the builder as well as the test.
vocrin_status validate_hparams(const MoonshineHParams& hp) {
  const auto& e = hp.enc;
  const auto& d = hp.dec;
  vocrin_status st = check_stack_sizes(kWho, "encoder", "enc", e, true);
  if (st != VOCRIN_STATUS_OK) return st;
  st = check_stack_sizes(kWho, "decoder", "dec", d, d.max_position_embeddings >= 1 && d.vocab_size >= 1);
  if (st != VOCRIN_STATUS_OK) return st;
  // fill_cross_kv takes its input width from the decoder, while the encoder produces rows of its
  // own width.
  if (e.d_model != d.d_model)
    return load_error("moonshine: encoder d_model (%d) != decoder d_model (%d); cross-attn would mismatch", e.d_model,
                      d.d_model);
  // build_encoder_graph has GELU written in and does not look at this field.
  if (e.activation != "gelu")
    return load_error("moonshine: only \"gelu\" encoder activation is supported (got \"%s\")", e.activation.c_str());
  // gated_ffn always builds the SiLU-gated form.
  if (d.activation != "silu")
    return load_error("moonshine: only \"silu\" decoder activation is supported (got \"%s\")", d.activation.c_str());
  if (!hp.tie_word_embeddings)
    return load_error(
        "moonshine: stt.moonshine.decoder.tie_word_embeddings=false is not supported (no separate lm_head tensor)");
  // The attention weights are assembled with null biases, so a file that has them would lose them
  // silently.
  if (hp.attention_bias)
    return load_error(
        "moonshine: stt.moonshine.attention_bias=true is not supported (catalog has no attn bias slots)");
  // The negated form also refuses NaN, which fails both comparisons.
  if (!(hp.partial_rotary_factor > 0.0f && hp.partial_rotary_factor <= 1.0f))
    return load_error("moonshine: invalid partial_rotary_factor=%g (expected (0, 1])",
                      static_cast<double>(hp.partial_rotary_factor));
  if (hp.fe.type != "raw")
    return load_error("moonshine: unsupported frontend type \"%s\" (only \"raw\")", hp.fe.type.c_str());
  if (hp.fe.sample_rate != 16000)
    return load_error("moonshine: unsupported sample_rate=%d (only 16000 Hz)", hp.fe.sample_rate);
  // Has to come before the checks below, which index entries 0 to 2.
  if (hp.channels.size() != 3 || hp.kernel_sizes.size() != 3 || hp.strides.size() != 3)
    return load_error("moonshine: conv stem expected 3 entries each (channels=%zu, kernel_sizes=%zu, strides=%zu)",
                      hp.channels.size(), hp.kernel_sizes.size(), hp.strides.size());
  // The last convolution feeds the encoder layers directly, so its channels must equal their
  // width. The middle count is left free.
  if (hp.channels[0] != e.d_model || hp.channels[2] != e.d_model)
    return load_error("moonshine: conv stem channels [%d, %d, %d] disagree with enc_d_model=%d", hp.channels[0],
                      hp.channels[1], hp.channels[2], e.d_model);
  // A zero stride or kernel would divide by zero in the stem lengths.
  for (int i = 0; i < 3; ++i)
    if (hp.channels[size_t(i)] < 1 || hp.kernel_sizes[size_t(i)] < 1 || hp.strides[size_t(i)] < 1)
      return load_error("moonshine: conv stem channels, kernel sizes and strides must be positive (entry %d)", i);
  // A stride past its kernel skips input samples, and a long one leaves a clip no frames.
  for (int i = 0; i < 3; ++i)
    if (hp.strides[size_t(i)] > hp.kernel_sizes[size_t(i)])
      return load_error("moonshine: %s[%d]=%d is outside [1, %d] (%s[%d])", key::kConvStemStrides, i,
                        hp.strides[size_t(i)], hp.kernel_sizes[size_t(i)], key::kConvStemKernelSizes, i);
  // The encoder normalises all channels together, which would be wrong for more groups.
  if (hp.groupnorm_num_groups != 1)
    return load_error("moonshine: only num_groups=1 GroupNorm is supported (got %d)", hp.groupnorm_num_groups);
  // Catches negative ids; the upper bound against the vocabulary follows in check_token_ids.
  if (hp.bos_token_id < 0 || hp.eos_token_id < 0 || hp.pad_token_id < 0 || hp.decoder_start_token_id < 0)
    return load_error("moonshine: special token IDs must be set");
  // The decoder looks up the start token's row and compares every token with the end token.
  return check_token_ids(kWho, key::kDecoderVocabSize, d.vocab_size,
                         {{key::kDecoderStartTokenId, hp.decoder_start_token_id},
                          {key::kEosTokenId, hp.eos_token_id},
                          {key::kBosTokenId, hp.bos_token_id},
                          {key::kPadTokenId, hp.pad_token_id}});
}

// Expects values that validate_hparams has accepted. Each step runs only if the earlier ones
// passed, and the first failure is the status returned.
vocrin_status check_against_file(const gguf_context* g, const MoonshineHParams& hp, const Tokenizer& tok) {
  const auto& d = hp.dec;
  vocrin_status st = check_stack_ranges(g, kWho, key::kEncoderStack, hp.enc, tensor::kEncBlock);
  if (st == VOCRIN_STATUS_OK) st = check_stack_ranges(g, kWho, key::kDecoderStack, d, tensor::kDecBlock);
  // The cache holds a row per position; the padded head is never wider than a kernel takes.
  if (st == VOCRIN_STATUS_OK)
    st = check_ranges(kWho, {{key::kDecoderMaxPositionEmbeddings, d.max_position_embeddings, 1, kMaxPositions},
                             {key::kPadHeadDimToMultipleOf, hp.pad_head_dim_to_multiple_of, 0, kMaxHeadPad}});
  // The range checks must be over before attention_dims runs below, since its rounding adds the
  // padding multiple to the head size in int arithmetic.
  if (st != VOCRIN_STATUS_OK) return st;
  // NaN is refused too, as it is not above 0.
  if (!(hp.rope_theta > 0.0f))
    return load_error("moonshine: %s=%g must be above 0", key::kRopeTheta, static_cast<double>(hp.rope_theta));
  // Zero is allowed here, unlike for rope_theta; NaN is refused.
  if (!(hp.groupnorm_eps >= 0.0f))
    return load_error("moonshine: %s=%g must not be negative", key::kConvStemGroupnormEps,
                      static_cast<double>(hp.groupnorm_eps));
  // A factor that rotates fewer than two dimensions of a head leaves the positions unused.
  for (const auto* s : {&hp.enc, static_cast<const StackHParams*>(&d)})
    if (attention_dims(s->d_model, s->n_heads, hp).rot < 2)
      return load_error("moonshine: partial_rotary_factor=%g rotates no dimension of a head of %d",
                        static_cast<double>(hp.partial_rotary_factor), s->d_model / s->n_heads);
  st = check_token_list(kWho, key::kDecoderVocabSize, d.vocab_size, tok);
  // The expected tensors are listed from the hyperparameters, so this runs only once those are
  // within range.
  if (st == VOCRIN_STATUS_OK) st = check_file_tensors(g, weight_table().list(table_widths(hp)), kWho);
  return st;
}

// Uses the same table and widths as the tensor check in check_against_file, so what gets bound is
// what was checked. A tensor added to the table is covered by both.
vocrin_status bind_tensors(ggml_context* ctx, const MoonshineHParams& hp, MoonshineWeights* w) {
  return weight_table().bind(ctx, table_widths(hp), kWho, w);
}

// load_steps calls this before reading the file's capabilities, so these are starting values the
// file may override; load_steps clears translate again afterwards.
void set_model_capabilities(vocrin_model* model) {
  if (model == nullptr) return;
  model->caps.sample_rate = 16000;
  model->caps.translate = 0;
  model->caps.timestamps = 0;
  // Adds its bit and leaves feature bits that are already set alone.
  model->features |= VOCRIN_FEATURE_BIT(VOCRIN_FEATURE_FAMILY_3);
}

}  // namespace vocrin::moonshine
