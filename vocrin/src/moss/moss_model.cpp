// MOSS hyperparameters, their checks against each other and the file, the load and the session.
#include <cmath>
#include <cstring>
#include <string>

#include "core/causal_lm/session.h"
#include "core/backend_select.h"
#include "core/family_load.h"
#include "core/key_table.h"
#include "core/logging.h"
#include "core/mel_frontend_file.h"
#include "core/tensor_load.h"
#include "moss/moss.h"

namespace vocrin::moss {

// Reads a MOSS model file into a MossModel and opens sessions on it; arch_ops is the table that
// names the family's load, session and run functions. load goes through load_family to load_steps,
// which reads the tokenizer and the hyperparameters, checks them against each other and against
// the file's tensors, then builds the front end and loads and binds the weights. A failing step
// ends the load with its status, so later steps can rely on what earlier ones checked. encode and
// the prompt code in turn rely on relations that validate_hparams establishes.
const vocrin_arch_ops arch_ops = offline_arch_ops("moss", load, init_context, run, run_batch);

namespace {

constexpr const char* kWho = "moss";
// Positions set aside for generated tokens. generation_budget uses the same 256 as its floor, so a
// change to one concerns the other.
constexpr int64_t kGenerationRoom = 256;

std::string k(const char* leaf) { return std::string(key::kPrefix) + leaf; }

// A required, non-empty INT32 array.
vocrin_status require_i32_array(const gguf_context* g, const std::string& name, std::vector<int32_t>* out) {
  // Absent, wrongly typed and empty are reported separately, so the message names the actual
  // problem with the key.
  switch (gguf_get_i32_array(g, name.c_str(), out)) {
    case kKeyAbsent:
      return load_error("moss: missing required KV %s", name.c_str());
    case kKeyFound:
      break;
    default:
      return load_error("moss: KV %s has wrong type (want i32 array)", name.c_str());
  }
  if (out->empty()) return load_error("moss: KV %s is an empty array", name.c_str());
  return VOCRIN_STATUS_OK;
}

}  // namespace

namespace {

// Ties file keys to HParams fields together with their accepted ranges. Some upper bounds are
// functions of other fields (encoder heads up to d_model, KV heads up to n_heads), and the rows
// that fill those fields stand above them. The lower bound of 1 on both head counts is what lets
// validate_hparams use them as divisors.
KeyTable<HParams> make_key_table() {
  using H = HParams;
  KeyTable<H> t(kWho);
  t.layers(k("encoder.n_layers"), VOCRIN_FIELD(enc.n_layers), tensor::kEncBlock)
      .u32(k("encoder.d_model"), VOCRIN_FIELD(enc.d_model), 1, kMaxWidth)
      .u32(k("encoder.n_heads"), VOCRIN_FIELD(enc.n_heads), 1, [](const H& h) { return h.enc.d_model; })
      .u32(k("encoder.ffn_dim"), VOCRIN_FIELD(enc.ffn_dim), 1, kMaxWidth)
      .u32(k("encoder.num_mel_bins"), VOCRIN_FIELD(enc.num_mel_bins), 1, 1024)
      .u32(k("encoder.max_source_positions"), VOCRIN_FIELD(enc.max_source_positions), 1, kMaxPositions)
      .text(k("encoder.activation"), VOCRIN_FIELD(enc.activation))
      .u32(k("adaptor.input_dim"), VOCRIN_FIELD(adaptor_input_dim), 1, kMaxWidth)
      .u32(k("audio_merge_size"), VOCRIN_FIELD(audio_merge_size), 1, 64)
      .layers(k("decoder.n_layers"), VOCRIN_FIELD(dec.n_layers), tensor::kDecBlock)
      .u32(k("decoder.hidden_size"), VOCRIN_FIELD(dec.hidden_size), 1, kMaxWidth)
      .u32(k("decoder.intermediate_size"), VOCRIN_FIELD(dec.intermediate_size), 1, kMaxWidth)
      .u32(k("decoder.n_heads"), VOCRIN_FIELD(dec.n_heads), 1, kMaxWidth)
      .u32(k("decoder.n_kv_heads"), VOCRIN_FIELD(dec.n_kv_heads), 1, [](const H& h) { return h.dec.n_heads; })
      .u32(k("decoder.head_dim"), VOCRIN_FIELD(dec.head_dim), 2, 1024)
      .text(k("decoder.hidden_act"), VOCRIN_FIELD(dec.hidden_act))
      .f32(k("decoder.rms_norm_eps"), VOCRIN_FIELD(dec.rms_norm_eps))
      .f32(k("decoder.rope_theta"), VOCRIN_FIELD(dec.rope_theta), std::pair{1e-3, 1e12})
      // The run's generation reserve and a prompt token.
      .u32(k("decoder.max_position_embeddings"), VOCRIN_FIELD(dec.max_position_embeddings), kGenerationRoom + 1,
           int64_t(1) << 20)
      .flag(k("decoder.tie_word_embeddings"), VOCRIN_FIELD(dec.tie_word_embeddings), true)
      .u32(k("decoder.vocab_size"), VOCRIN_FIELD(dec.vocab_size), 1, int64_t(1) << 24)
      .token(k("audio_token_id"), VOCRIN_FIELD(audio_token_id), k("decoder.vocab_size"),
             [](const H& h) { return h.dec.vocab_size; })
      .f32(k("audio_tokens_per_second"), VOCRIN_FIELD(audio_tokens_per_second), std::pair{1e-3, 1e6})
      .u32(k("time_marker_every_seconds"), VOCRIN_FIELD(time_marker_every_seconds), 0, 86400)
      .flag(k("enable_time_marker"), VOCRIN_FIELD(enable_time_marker), true)
      .include(frontend_keys({.mel_norm = "slaney", .windows = true}), VOCRIN_FIELD(fe));
  return t;
}

}  // namespace

const KeyTable<HParams>& key_table() {
  // Built on the first call and shared afterwards; initialisation of a function-local static is
  // thread-safe in C++.
  static const KeyTable<HParams> t = make_key_table();
  return t;
}

// Fills hp in stages: the scalar keys through the table, then the three id arrays, then the
// cross-checks. A stage runs if the ones before it succeeded, so the first error is the one
// returned, and hp may then be partly filled.
vocrin_status read_hparams(const gguf_context* g, HParams* hp) {
  if (g == nullptr || hp == nullptr) return VOCRIN_STATUS_INVALID_ARGUMENT;
  vocrin_status st = key_table().read(g, hp);
  if (st == VOCRIN_STATUS_OK) st = require_i32_array(g, k("prompt_prefix_tokens"), &hp->prompt_prefix);
  if (st == VOCRIN_STATUS_OK) st = require_i32_array(g, k("prompt_suffix_tokens"), &hp->prompt_suffix);
  if (st == VOCRIN_STATUS_OK) st = require_i32_array(g, k("digit_tokens"), &hp->digit_tokens);
  // build_audio_span indexes this array by decimal digit, 0 to 9, so the count must be exact.
  if (st == VOCRIN_STATUS_OK && hp->digit_tokens.size() != 10)
    return load_error("moss: stt.moss.digit_tokens must have 10 entries, got %zu", hp->digit_tokens.size());
  return st == VOCRIN_STATUS_OK ? validate_hparams(*hp) : st;
}

// Checks relations between fields, which single-key ranges can't express. It divides by head
// counts and hop length, so it expects values that have already passed the key table.
vocrin_status validate_hparams(const HParams& hp) {
  const auto& e = hp.enc;
  const auto& d = hp.dec;
  // encoder_blocks reshapes the width into n_heads equal parts; a remainder would make that
  // reshape fail.
  if (e.d_model % e.n_heads != 0)
    return load_error("moss: encoder d_model (%d) not divisible by n_heads (%d)", e.d_model, e.n_heads);
  if (e.activation != "gelu")
    return load_error("moss: unsupported encoder activation \"%s\" (only gelu)", e.activation.c_str());
  // The adaptor reads merge consecutive encoder frames as one row.
  if (int64_t(hp.adaptor_input_dim) != int64_t(hp.audio_merge_size) * e.d_model)
    return load_error("moss: adaptor_input_dim (%d) != encoder d_model (%d) * merge (%d)", hp.adaptor_input_dim,
                      e.d_model, hp.audio_merge_size);
  if (d.n_heads % d.n_kv_heads != 0)
    return load_error("moss: n_heads (%d) not divisible by n_kv_heads (%d)", d.n_heads, d.n_kv_heads);
  if (d.hidden_act != "silu" && d.hidden_act != "swish")
    return load_error("moss: unsupported decoder hidden_act \"%s\" (only silu/swish)", d.hidden_act.c_str());
  if (hp.fe.type != "mel") return load_error("moss: unsupported frontend type \"%s\"", hp.fe.type.c_str());
  // The weight table has no separate head tensor: the token table serves as both embedding and
  // head.
  if (!d.tie_word_embeddings)
    return load_error("moss: decoder.tie_word_embeddings=false is not supported (graph assumes tied lm_head)");
  // The encoder reads the front end's rows: other counts would read past them.
  if (e.num_mel_bins != hp.fe.num_mels)
    return load_error("moss: encoder num_mel_bins (%d) != frontend num_mels (%d)", e.num_mel_bins, hp.fe.num_mels);
  // A window's frames halve in the encoder, then `merge` of them make an audio token: a window is
  // whole tokens, and its encoder frames have positions.
  const int64_t W = hp.fe.n_samples > 0 ? hp.fe.n_samples : 30 * int64_t(hp.fe.sample_rate);
  // Samples behind one audio token: hop length, times 2 for the encoder's halving, times the
  // merge. Hop 160 and merge 4 give 1280, so a window of 480000 samples holds exactly 375 tokens.
  const int64_t per_token = 2 * int64_t(hp.fe.hop_length) * hp.audio_merge_size;
  // encode rounds a window up to whole tokens. With 1280 samples per token, a window of 480640
  // would round to 376 tokens, or 1504 frames, while the division below counts 1502, so encode
  // would run out of frames.
  if (W % per_token != 0)
    return load_error("moss: a window of %lld samples (%s) is not a multiple of 2 x %s x stt.moss.audio_merge_size "
                      "(%lld)", static_cast<long long>(W), vocrin::key::kFrontendNSamples, vocrin::key::kFrontendHopLength,
                      static_cast<long long>(per_token));
  // The same limit build_encoder_graph enforces, caught at load instead of at the first run. With
  // hop 160, 480000 / 320 = 1500 positions are needed.
  if (W / (2 * hp.fe.hop_length) > e.max_source_positions)
    return load_error("moss: a window of %lld samples (%s) gives %lld encoder frames, more than "
                      "stt.moss.encoder.max_source_positions=%d", static_cast<long long>(W), vocrin::key::kFrontendNSamples,
                      static_cast<long long>(W / (2 * hp.fe.hop_length)), e.max_source_positions);
  // The prompt's audio positions are where the audio id stands.
  for (const auto* ids : {&hp.prompt_prefix, &hp.prompt_suffix, &hp.digit_tokens})
    for (int32_t id : *ids)
      if (id == hp.audio_token_id)
        return load_error("moss: stt.moss.audio_token_id=%d is also a prompt or digit token", id);
  return VOCRIN_STATUS_OK;
}

// Audio tokens for a stretch of samples, rounded up so that a partly filled token still counts: at
// 1280 samples per token, 1280 give 1 and 1281 give 2. Empty input or a non-positive divisor gives
// 0, which encode treats as an error.
int32_t audio_token_count(int64_t n_samples, const HParams& hp) {
  const int64_t per = 2 * int64_t(hp.fe.hop_length) * hp.audio_merge_size;
  if (n_samples <= 0 || per <= 0) return 0;
  return int32_t((n_samples + per - 1) / per);
}

namespace {

// Sizes against the file and the front end, before anything is allocated; every id the prompt
// or the head uses must lie inside the vocabulary.
vocrin_status check_against_file(const gguf_context* g, const HParams& hp, const Tokenizer& tok) {
  const auto& d = hp.dec;
  vocrin_status st = VOCRIN_STATUS_OK;
  const char* vocab_key = "stt.moss.decoder.vocab_size";
  const std::pair<const char*, const std::vector<int32_t>*> arrays[] = {
      {"stt.moss.prompt_prefix_tokens", &hp.prompt_prefix},
      {"stt.moss.prompt_suffix_tokens", &hp.prompt_suffix},
      {"stt.moss.digit_tokens", &hp.digit_tokens},
  };
  // Once st holds an error the remaining ids are skipped, so the message from the first bad id is
  // the one kept.
  for (const auto& [name, ids] : arrays)
    for (int32_t id : *ids)
      if (st == VOCRIN_STATUS_OK) st = check_token_ids(kWho, vocab_key, d.vocab_size, {{name, id}});
  if (st == VOCRIN_STATUS_OK) st = check_token_list(kWho, vocab_key, d.vocab_size, tok);
  // Takes its expected tensors from the same table and widths that bind_tensors uses later, so the
  // check and the binding can't drift apart.
  if (st == VOCRIN_STATUS_OK) st = check_file_tensors(g, weight_table().list(table_widths(hp)), kWho);
  return st;
}

vocrin_status make_frontend(MossModel* m, const FamilyLoad& f) {
  return load_mel_frontend(f.g, f.path, kWho, mel_config_of(m->hparams.fe), &m->mel);
}

void set_capabilities(MossModel* m) {
  m->caps.sample_rate = 16000;
  // The same value assemble_transcript reports in Transcript::timestamps when times are requested.
  m->caps.timestamps = 2;
  m->caps.translate = 0;
  // Or-ed in, so feature bits already set on the model stay set.
  m->features |= VOCRIN_FEATURE_BIT(VOCRIN_FEATURE_FAMILY_3) | VOCRIN_FEATURE_BIT(VOCRIN_FEATURE_DIARIZATION);
}

// The order matters: the tokenizer comes before the vocabulary comparison, the hyperparameters
// before the checks and widths that use them, and the weights before the decoder binding that
// points at them.
vocrin_status load_steps(MossModel* m, const FamilyLoad& f) {
  // A default for files that name no variant.
  if (f.file.variant.empty()) m->variant = "moss-transcribe-diarize";
  set_capabilities(m);
  vocrin_status st = read_file_capabilities(f.g, m);
  if (st == VOCRIN_STATUS_OK) st = m->tok.load(f.g);
  if (st == VOCRIN_STATUS_OK) {
    // The chat template may be missing and is then empty; the reader's status is still taken over,
    // so a read error ends the load.
    KeyReader r(f.g, kWho);
    r.optional("tokenizer.chat_template", "", &m->chat_template);
    st = r.status();
  }
  HParams& hp = m->hparams;
  if (st == VOCRIN_STATUS_OK) st = read_hparams(f.g, &hp);
  if (st != VOCRIN_STATUS_OK) return st;
  // Token ids index both the tokenizer's list and the embedding table, so the two sizes must
  // agree.
  if (int32_t(m->tok.tokens.size()) != hp.dec.vocab_size)
    return load_error("moss: tokenizer vocab (%d) != decoder vocab_size (%d)", int(m->tok.tokens.size()),
                      hp.dec.vocab_size);
  if (m->tok.eos_id < 0) return load_error("moss: GGUF tokenizer has no eos_token_id");
  m->bos = m->tok.bos_id;
  m->eos = m->tok.eos_id;
  m->vocab = hp.dec.vocab_size;
  // Runs before the front end is built and the weights are loaded, so a mismatched file is refused
  // before that work is done.
  if (st = check_against_file(f.g, hp, m->tok); st != VOCRIN_STATUS_OK) return st;
  if (st = make_frontend(m, f); st != VOCRIN_STATUS_OK) return st;
  // The callback binds the named tensors of the context it is given into m->weights; hp refers to
  // the model's own hyperparameters, already validated here.
  st = load_weights(m, f, &m->held, [&](ggml_context* ctx) { return bind_tensors(ctx, hp, &m->weights); });
  if (st != VOCRIN_STATUS_OK) return st;
  // Needs the bound weights, so it comes last. The embedding and output norm are passed beside the
  // layers.
  return causal_lm::bind_decoder(m, hp.dec, &m->weights.dec_layers, {m->weights.token_embd, m->weights.output_norm},
                                 kWho);
}

}  // namespace

vocrin_status bind_tensors(ggml_context* ctx, const HParams& hp, Weights* w) {
  vocrin_status st = weight_table().bind(ctx, table_widths(hp), kWho, w);
  if (st != VOCRIN_STATUS_OK) return st;
  // The table checks tensors one at a time; this compares two of them. The gate and up matrices of
  // a layer must share a data type.
  for (size_t l = 0; l < w->dec_layers.size(); ++l) {
    const auto& L = w->dec_layers[l];
    if (L.gate->type != L.up->type) return load_error("moss: ffn gate/up dtype mismatch at layer %d", int(l));
  }
  return VOCRIN_STATUS_OK;
}

vocrin_status load(vocrin::LoadContext* lc, const vocrin_model_load_params* params, vocrin_model** out) {
  return vocrin::load_family<MossModel>(lc, params, out, arch_ops,
                                        [](MossModel& m, const vocrin::FamilyLoad& f) { return load_steps(&m, f); });
}

vocrin_status init_context(vocrin_model* model, const vocrin_session_params* params, vocrin_session** out) {
  return causal_lm::init_session<MossSession, MossModel>(model, params, out, arch_ops, "moss", 2048, true);
}

}  // namespace vocrin::moss
