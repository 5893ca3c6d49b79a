// Moonshine hyperparameters from GGUF keys, their validation, the weight table and the
// capabilities.
#include <cmath>
#include <string>

#include "core/family_load.h"
#include "core/logging.h"
#include "core/names.h"
#include "core/weight_binder.h"
#include "moonshine/moonshine.h"

namespace vocrin::moonshine {
namespace {

constexpr const char* kWho = "moonshine";

vocrin_status check_token(const char* name, int id, int V) {
  if (id < V) return VOCRIN_STATUS_OK;
  return load_error("moonshine: %s=%d is outside the vocabulary of %d tokens", name, id, V);
}

}  // namespace

vocrin_status read_int_array(const gguf_context* g, const char* key, std::vector<int32_t>* out) {
  if (g == nullptr || out == nullptr) return VOCRIN_STATUS_INVALID_ARGUMENT;
  const int64_t id = gguf_find_key(g, key);
  if (id < 0) return load_error("%s: missing required KV %s", kWho, key);
  if (gguf_get_kv_type(g, id) != GGUF_TYPE_ARRAY) return load_error("%s: KV %s is not an array", kWho, key);
  const gguf_type t = gguf_get_arr_type(g, id);
  if (t != GGUF_TYPE_UINT32 && t != GGUF_TYPE_INT32)
    return load_error("%s: KV %s array element type is not u32/i32 (got %d)", kWho, key, int(t));
  const size_t n = gguf_get_arr_n(g, id);
  out->clear();
  if (n == 0) return VOCRIN_STATUS_OK;
  const auto* data = static_cast<const int32_t*>(gguf_get_arr_data(g, id));
  if (data == nullptr) return load_error("%s: KV %s is not an array", kWho, key);
  out->assign(data, data + n);  // u32 values of int range read the same
  return VOCRIN_STATUS_OK;
}

vocrin_status read_hparams(const gguf_context* g, MoonshineHParams* hp) {
  if (g == nullptr || hp == nullptr) return VOCRIN_STATUS_INVALID_ARGUMENT;
  vocrin_status st = VOCRIN_STATUS_OK;
#define TRY(expr)                        \
  if ((st = (expr)) != VOCRIN_STATUS_OK) \
    return st;
  auto& e = hp->enc;
  TRY(read_required_int(g, "stt.moonshine.encoder.n_layers", kWho, &e.n_layers));
  TRY(read_required_int(g, "stt.moonshine.encoder.d_model", kWho, &e.d_model));
  TRY(read_required_int(g, "stt.moonshine.encoder.n_heads", kWho, &e.n_heads));
  TRY(read_optional_int(g, "stt.moonshine.encoder.n_kv_heads", kWho, e.n_heads, &e.n_kv_heads));
  TRY(read_required_int(g, "stt.moonshine.encoder.ffn_dim", kWho, &e.ffn_dim));
  TRY(gguf_require_string(g, "stt.moonshine.encoder.activation", kWho, &e.activation));
  auto& d = hp->dec;
  TRY(read_required_int(g, "stt.moonshine.decoder.n_layers", kWho, &d.n_layers));
  TRY(read_required_int(g, "stt.moonshine.decoder.d_model", kWho, &d.d_model));
  TRY(read_required_int(g, "stt.moonshine.decoder.n_heads", kWho, &d.n_heads));
  TRY(read_optional_int(g, "stt.moonshine.decoder.n_kv_heads", kWho, d.n_heads, &d.n_kv_heads));
  TRY(read_required_int(g, "stt.moonshine.decoder.ffn_dim", kWho, &d.ffn_dim));
  TRY(gguf_require_string(g, "stt.moonshine.decoder.activation", kWho, &d.activation));
  TRY(read_required_int(g, "stt.moonshine.decoder.vocab_size", kWho, &d.vocab_size));
  TRY(read_required_int(g, "stt.moonshine.decoder.max_position_embeddings", kWho, &d.max_position_embeddings));
  TRY(gguf_optional_bool(g, "stt.moonshine.decoder.tie_word_embeddings", kWho, true, &hp->tie_word_embeddings));
  TRY(read_required_int(g, "stt.moonshine.bos_token_id", kWho, &hp->bos_token_id));
  TRY(read_required_int(g, "stt.moonshine.eos_token_id", kWho, &hp->eos_token_id));
  TRY(read_required_int(g, "stt.moonshine.pad_token_id", kWho, &hp->pad_token_id));
  TRY(read_required_int(g, "stt.moonshine.decoder_start_token_id", kWho, &hp->decoder_start_token_id));
  TRY(read_optional_float(g, "stt.moonshine.partial_rotary_factor", kWho, 0.9f, &hp->partial_rotary_factor));
  TRY(read_optional_float(g, "stt.moonshine.rope_theta", kWho, 10000.0f, &hp->rope_theta));
  TRY(gguf_optional_bool(g, "stt.moonshine.attention_bias", kWho, false, &hp->attention_bias));
  TRY(read_optional_int(g, "stt.moonshine.pad_head_dim_to_multiple_of", kWho, 0, &hp->pad_head_dim_to_multiple_of));
  TRY(read_int_array(g, "stt.moonshine.conv_stem.channels", &hp->channels));
  TRY(read_int_array(g, "stt.moonshine.conv_stem.kernel_sizes", &hp->kernel_sizes));
  TRY(read_int_array(g, "stt.moonshine.conv_stem.strides", &hp->strides));
  TRY(read_optional_int(g, "stt.moonshine.conv_stem.groupnorm_num_groups", kWho, 1, &hp->groupnorm_num_groups));
  TRY(read_optional_float(g, "stt.moonshine.conv_stem.groupnorm_eps", kWho, 1e-5f, &hp->groupnorm_eps));
  TRY(gguf_require_string(g, key::kFrontendType, kWho, &hp->fe.type));
  TRY(read_required_int(g, key::kFrontendSampleRate, kWho, &hp->fe.sample_rate));
  TRY(gguf_optional_bool(g, key::kCapabilityLangDetect, kWho, false, &hp->lang_detect));
  TRY(gguf_optional_bool(g, key::kCapabilityTranslate, kWho, false, &hp->translate));
  TRY(gguf_optional_bool(g, key::kCapabilityTimestamps, kWho, false, &hp->timestamps));
#undef TRY
  return validate_hparams(*hp);
}

vocrin_status validate_hparams(const MoonshineHParams& hp) {
  const auto& e = hp.enc;
  const auto& d = hp.dec;
  vocrin_status st = check_stack_sizes(kWho, "encoder", "enc", {e.n_layers, e.d_model, e.n_heads, e.ffn_dim}, true);
  if (st != VOCRIN_STATUS_OK) return st;
  st = check_stack_sizes(kWho, "decoder", "dec", {d.n_layers, d.d_model, d.n_heads, d.ffn_dim},
                         d.max_position_embeddings >= 1 && d.vocab_size >= 1);
  if (st != VOCRIN_STATUS_OK) return st;
  if (e.d_model != d.d_model)
    return load_error("moonshine: encoder d_model (%d) != decoder d_model (%d); cross-attn would mismatch", e.d_model,
                      d.d_model);
  if (e.activation != "gelu")
    return load_error("moonshine: only \"gelu\" encoder activation is supported (got \"%s\")", e.activation.c_str());
  if (d.activation != "silu")
    return load_error("moonshine: only \"silu\" decoder activation is supported (got \"%s\")", d.activation.c_str());
  if (!hp.tie_word_embeddings)
    return load_error(
        "moonshine: stt.moonshine.decoder.tie_word_embeddings=false is not supported (no separate lm_head tensor)");
  if (hp.attention_bias)
    return load_error(
        "moonshine: stt.moonshine.attention_bias=true is not supported (catalog has no attn bias slots)");
  if (!(hp.partial_rotary_factor > 0.0f && hp.partial_rotary_factor <= 1.0f))
    return load_error("moonshine: invalid partial_rotary_factor=%g (expected (0, 1])",
                      static_cast<double>(hp.partial_rotary_factor));
  if (hp.fe.type != "raw")
    return load_error("moonshine: unsupported frontend type \"%s\" (only \"raw\")", hp.fe.type.c_str());
  if (hp.fe.sample_rate != 16000)
    return load_error("moonshine: unsupported sample_rate=%d (only 16000 Hz)", hp.fe.sample_rate);
  if (hp.channels.size() != 3 || hp.kernel_sizes.size() != 3 || hp.strides.size() != 3)
    return load_error("moonshine: conv stem expected 3 entries each (channels=%zu, kernel_sizes=%zu, strides=%zu)",
                      hp.channels.size(), hp.kernel_sizes.size(), hp.strides.size());
  if (hp.channels[0] != e.d_model || hp.channels[2] != e.d_model)
    return load_error("moonshine: conv stem channels [%d, %d, %d] disagree with enc_d_model=%d", hp.channels[0],
                      hp.channels[1], hp.channels[2], e.d_model);
  // A zero stride or kernel would divide by zero in the stem lengths.
  for (int i = 0; i < 3; ++i)
    if (hp.channels[size_t(i)] < 1 || hp.kernel_sizes[size_t(i)] < 1 || hp.strides[size_t(i)] < 1)
      return load_error("moonshine: conv stem channels, kernel sizes and strides must be positive (entry %d)", i);
  if (hp.groupnorm_num_groups != 1)
    return load_error("moonshine: only num_groups=1 GroupNorm is supported (got %d)", hp.groupnorm_num_groups);
  if (hp.bos_token_id < 0 || hp.eos_token_id < 0 || hp.pad_token_id < 0 || hp.decoder_start_token_id < 0)
    return load_error("moonshine: special token IDs must be set");
  // The decoder looks up the start token's row and compares every token with the end token.
  st = check_token("stt.moonshine.decoder_start_token_id", hp.decoder_start_token_id, d.vocab_size);
  if (st == VOCRIN_STATUS_OK) st = check_token("stt.moonshine.eos_token_id", hp.eos_token_id, d.vocab_size);
  return st;
}

vocrin_status bind_tensors(ggml_context* ctx, const MoonshineHParams& hp, MoonshineWeights* w) {
  if (ctx == nullptr || w == nullptr) return VOCRIN_STATUS_INVALID_ARGUMENT;
  const int64_t E = hp.enc.d_model, D = hp.dec.d_model, Fe = hp.enc.ffn_dim, Fd = hp.dec.ffn_dim;
  const auto& k = hp.kernel_sizes;
  const auto& c = hp.channels;
  WeightBinder b{ctx, kWho};
  w->conv0_w = b.c("enc.conv.0.weight", {k[0], 1, c[0]});
  w->conv1_w = b.c("enc.conv.1.weight", {k[1], c[0], c[1]});
  w->conv1_b = b.v("enc.conv.1.bias", {c[1]});
  w->conv2_w = b.c("enc.conv.2.weight", {k[2], c[1], c[2]});
  w->conv2_b = b.v("enc.conv.2.bias", {c[2]});
  w->gn_w = b.v("enc.conv.norm.weight", {E});
  w->gn_b = b.v("enc.conv.norm.bias", {E});
  w->enc_norm_w = b.v("enc.final_norm.weight", {E});
  w->enc_layers.assign(size_t(hp.enc.n_layers), EncoderLayer{});
  for (int i = 0; i < hp.enc.n_layers && b.ok; ++i) {
    EncoderLayer& L = w->enc_layers[size_t(i)];
    auto name = [&](const char* leaf) { return layer_tensor_name("enc.blocks.%d.", i, leaf); };
    L.attn_norm_w = b.v(name("norm_attn.weight"), {E});
    L.q_w = b.m(name("attn.q.weight"), {E, E});
    L.k_w = b.m(name("attn.k.weight"), {E, E});
    L.v_w = b.m(name("attn.v.weight"), {E, E});
    L.out_w = b.m(name("attn.out.weight"), {E, E});
    L.ffn_norm_w = b.v(name("norm_ffn.weight"), {E});
    L.fc1_w = b.m(name("ffn.fc1.weight"), {E, Fe});
    L.fc1_b = b.v(name("ffn.fc1.bias"), {Fe});
    L.fc2_w = b.m(name("ffn.fc2.weight"), {Fe, E});
    L.fc2_b = b.v(name("ffn.fc2.bias"), {E});
  }
  w->token_embd = b.m("dec.token_embd.weight", {D, hp.dec.vocab_size});
  w->dec_norm_w = b.v("dec.final_norm.weight", {D});
  w->dec_layers.assign(size_t(hp.dec.n_layers), DecoderLayer{});
  for (int i = 0; i < hp.dec.n_layers && b.ok; ++i) {
    DecoderLayer& L = w->dec_layers[size_t(i)];
    auto name = [&](const char* leaf) { return layer_tensor_name("dec.blocks.%d.", i, leaf); };
    L.self_norm_w = b.v(name("norm_self.weight"), {D});
    L.self_q_w = b.m(name("self_attn.q.weight"), {D, D});
    L.self_k_w = b.m(name("self_attn.k.weight"), {D, D});
    L.self_v_w = b.m(name("self_attn.v.weight"), {D, D});
    L.self_out_w = b.m(name("self_attn.out.weight"), {D, D});
    L.cross_norm_w = b.v(name("norm_cross.weight"), {D});
    L.cross_q_w = b.m(name("cross_attn.q.weight"), {D, D});
    L.cross_k_w = b.m(name("cross_attn.k.weight"), {D, D});
    L.cross_v_w = b.m(name("cross_attn.v.weight"), {D, D});
    L.cross_out_w = b.m(name("cross_attn.out.weight"), {D, D});
    L.ffn_norm_w = b.v(name("norm_ffn.weight"), {D});
    L.fc1_w = b.m(name("ffn.fc1.weight"), {D, 2 * Fd});
    L.fc1_b = b.v(name("ffn.fc1.bias"), {2 * Fd});
    L.fc2_w = b.m(name("ffn.fc2.weight"), {Fd, D});
    L.fc2_b = b.v(name("ffn.fc2.bias"), {D});
  }
  return b.ok ? VOCRIN_STATUS_OK : VOCRIN_STATUS_GGUF_LOAD_ERROR;
}

void set_model_capabilities(vocrin_model* model) {
  if (model == nullptr) return;
  model->caps.sample_rate = 16000;
  model->caps.translate = 0;
  model->caps.timestamps = 0;
  model->features |= VOCRIN_FEATURE_BIT(VOCRIN_FEATURE_FAMILY_3);
}

}  // namespace vocrin::moonshine
