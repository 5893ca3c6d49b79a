// MOSS hyperparameters, their checks against each other and the file, the load and the session.
#include <cmath>
#include <cstring>
#include <string>

#include "core/causal_lm/session.h"
#include "core/backend_select.h"
#include "core/family_load.h"
#include "core/logging.h"
#include "core/mel_frontend_file.h"
#include "core/tensor_load.h"
#include "moss/moss.h"

namespace vocrin::moss {

const vocrin_arch_ops arch_ops = offline_arch_ops("moss", load, init_context, run, run_batch);

namespace {

constexpr const char* kWho = "moss";

std::string k(const char* leaf) { return std::string(key::kPrefix) + leaf; }

// A required, non-empty INT32 array.
vocrin_status require_i32_array(const gguf_context* g, const std::string& name, std::vector<int32_t>* out) {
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

vocrin_status read_hparams(const gguf_context* g, HParams* hp) {
  if (g == nullptr || hp == nullptr) return VOCRIN_STATUS_INVALID_ARGUMENT;
  auto& e = hp->enc;
  auto& d = hp->dec;
  auto& f = hp->fe;
  const std::string ks[] = {
      k("encoder.n_layers"), k("encoder.d_model"), k("encoder.n_heads"), k("encoder.ffn_dim"),
      k("encoder.num_mel_bins"), k("encoder.max_source_positions"), k("encoder.activation"),
      k("adaptor.input_dim"), k("audio_merge_size"),
      k("decoder.n_layers"), k("decoder.hidden_size"), k("decoder.intermediate_size"), k("decoder.n_heads"),
      k("decoder.n_kv_heads"), k("decoder.head_dim"), k("decoder.hidden_act"), k("decoder.rms_norm_eps"),
      k("decoder.rope_theta"), k("decoder.max_position_embeddings"), k("decoder.tie_word_embeddings"),
      k("decoder.vocab_size"), k("audio_token_id"), k("audio_tokens_per_second"), k("time_marker_every_seconds"),
      k("enable_time_marker"), k("prompt_prefix_tokens"), k("prompt_suffix_tokens"), k("digit_tokens"),
  };
  KeyReader r(g, kWho);
  r.required(ks[0].c_str(), &e.n_layers)
      .required(ks[1].c_str(), &e.d_model)
      .required(ks[2].c_str(), &e.n_heads)
      .required(ks[3].c_str(), &e.ffn_dim)
      .required(ks[4].c_str(), &e.num_mel_bins)
      .required(ks[5].c_str(), &e.max_source_positions)
      .required(ks[6].c_str(), &e.activation)
      .required(ks[7].c_str(), &hp->adaptor_input_dim)
      .required(ks[8].c_str(), &hp->audio_merge_size)
      .required(ks[9].c_str(), &d.n_layers)
      .required(ks[10].c_str(), &d.hidden_size)
      .required(ks[11].c_str(), &d.intermediate_size)
      .required(ks[12].c_str(), &d.n_heads)
      .required(ks[13].c_str(), &d.n_kv_heads)
      .required(ks[14].c_str(), &d.head_dim)
      .required(ks[15].c_str(), &d.hidden_act)
      .then([&] { return read_required_float(g, ks[16].c_str(), kWho, &d.rms_norm_eps); })
      .then([&] { return read_required_float(g, ks[17].c_str(), kWho, &d.rope_theta); })
      .required(ks[18].c_str(), &d.max_position_embeddings)
      .optional(ks[19].c_str(), true, &d.tie_word_embeddings)
      .required(ks[20].c_str(), &d.vocab_size)
      .required(ks[21].c_str(), &hp->audio_token_id)
      .then([&] { return read_required_float(g, ks[22].c_str(), kWho, &hp->audio_tokens_per_second); })
      .required(ks[23].c_str(), &hp->time_marker_every_seconds)
      .optional(ks[24].c_str(), true, &hp->enable_time_marker)
      .then([&] { return require_i32_array(g, ks[25], &hp->prompt_prefix); })
      .then([&] { return require_i32_array(g, ks[26], &hp->prompt_suffix); })
      .then([&] { return require_i32_array(g, ks[27], &hp->digit_tokens); })
      .then([&]() -> vocrin_status {
        if (hp->digit_tokens.size() == 10) return VOCRIN_STATUS_OK;
        return load_error("moss: stt.moss.digit_tokens must have 10 entries, got %zu", hp->digit_tokens.size());
      })
      .required(key::kFrontendType, &f.type)
      .required(key::kFrontendNumMels, &f.num_mels)
      .required(key::kFrontendSampleRate, &f.sample_rate)
      .required(key::kFrontendNFft, &f.n_fft)
      .required(key::kFrontendWinLength, &f.win_length)
      .required(key::kFrontendHopLength, &f.hop_length)
      .required(key::kFrontendWindow, &f.window)
      .required(key::kFrontendNormalize, &f.normalize)
      .then([&] { return read_required_float(g, key::kFrontendDither, kWho, &f.dither); })
      .then([&] { return read_required_float(g, key::kFrontendPreEmphasis, kWho, &f.pre_emphasis); })
      .then([&] { return read_required_float(g, key::kFrontendFMin, kWho, &f.f_min); })
      .then([&] { return read_required_float(g, key::kFrontendFMax, kWho, &f.f_max); })
      .optional(key::kFrontendPadMode, "reflect", &f.pad_mode)
      .optional(key::kFrontendCenter, true, &f.center)
      .optional(key::kFrontendMelNorm, "slaney", &f.mel_norm)
      .optional(key::kFrontendChunkLength, 0, &f.chunk_length)
      .optional(key::kFrontendNSamples, 0, &f.n_samples)
      .optional(key::kFrontendNbMaxFrames, 0, &f.nb_max_frames);
  return r.ok() ? validate_hparams(*hp) : r.status();
}

vocrin_status validate_hparams(const HParams& hp) {
  const auto& e = hp.enc;
  const auto& d = hp.dec;
  if (e.n_layers < 1 || e.d_model < 1 || e.n_heads < 1 || e.ffn_dim < 1 || e.num_mel_bins < 1)
    return load_error("moss: encoder hparams must be positive");
  if (e.d_model % e.n_heads != 0)
    return load_error("moss: encoder d_model (%d) not divisible by n_heads (%d)", e.d_model, e.n_heads);
  if (e.activation != "gelu")
    return load_error("moss: unsupported encoder activation \"%s\" (only gelu)", e.activation.c_str());
  // The adaptor reads merge consecutive encoder frames as one row.
  if (hp.audio_merge_size < 1 || int64_t(hp.adaptor_input_dim) != int64_t(hp.audio_merge_size) * e.d_model)
    return load_error("moss: adaptor_input_dim (%d) != encoder d_model (%d) * merge (%d)", hp.adaptor_input_dim,
                      e.d_model, hp.audio_merge_size);
  if (d.hidden_size < 1 || d.n_layers < 1 || d.n_heads < 1 || d.n_kv_heads < 1 || d.head_dim < 1 ||
      d.intermediate_size < 1)
    return load_error("moss: decoder hparams must be positive");
  if (d.n_heads % d.n_kv_heads != 0)
    return load_error("moss: n_heads (%d) not divisible by n_kv_heads (%d)", d.n_heads, d.n_kv_heads);
  if (d.hidden_act != "silu" && d.hidden_act != "swish")
    return load_error("moss: unsupported decoder hidden_act \"%s\" (only silu/swish)", d.hidden_act.c_str());
  if (hp.fe.type != "mel") return load_error("moss: unsupported frontend type \"%s\"", hp.fe.type.c_str());
  if (!d.tie_word_embeddings)
    return load_error("moss: decoder.tie_word_embeddings=false is not supported (graph assumes tied lm_head)");
  return check_window_keys(kWho, hp.fe.n_samples, hp.fe.chunk_length, hp.fe.nb_max_frames, hp.fe.sample_rate,
                           hp.fe.hop_length);
}

int32_t audio_token_count(int64_t n_samples, const HParams& hp) {
  const int64_t per = 2 * int64_t(hp.fe.hop_length) * hp.audio_merge_size;
  if (n_samples <= 0 || per <= 0) return 0;
  return int32_t((n_samples + per - 1) / per);
}

namespace {

// Sizes against the file and the front end, before anything is allocated; every id the prompt
// or the head uses must lie inside the vocabulary.
vocrin_status check_against_file(const gguf_context* g, const HParams& hp, const Tokenizer& tok) {
  const auto& e = hp.enc;
  const auto& d = hp.dec;
  const int64_t n_tensors = gguf_get_n_tensors(g);
  vocrin_status st = check_ranges(
      kWho, {{"stt.moss.encoder.n_layers", e.n_layers, 1, n_tensors},
             {"stt.moss.encoder.d_model", e.d_model, 1, kMaxWidth},
             {"stt.moss.encoder.ffn_dim", e.ffn_dim, 1, kMaxWidth},
             {"stt.moss.encoder.num_mel_bins", e.num_mel_bins, 1, 1024},
             {"stt.moss.encoder.max_source_positions", e.max_source_positions, 1, kMaxPositions},
             {"stt.moss.audio_merge_size", hp.audio_merge_size, 1, 64},
             {"stt.moss.decoder.n_layers", d.n_layers, 1, n_tensors},
             {"stt.moss.decoder.hidden_size", d.hidden_size, 1, kMaxWidth},
             {"stt.moss.decoder.intermediate_size", d.intermediate_size, 1, kMaxWidth},
             {"stt.moss.decoder.head_dim", d.head_dim, 2, 1024},
             {"stt.moss.decoder.n_kv_heads", d.n_kv_heads, 1, d.n_heads},
             {"stt.moss.decoder.max_position_embeddings", d.max_position_embeddings, 1, int64_t(1) << 20},
             {"stt.moss.decoder.vocab_size", d.vocab_size, 1, int64_t(1) << 24}});
  if (st != VOCRIN_STATUS_OK) return st;
  // The encoder reads the front end's rows: other counts would read past them.
  if (e.num_mel_bins != hp.fe.num_mels)
    return load_error("moss: encoder num_mel_bins (%d) != frontend num_mels (%d)", e.num_mel_bins, hp.fe.num_mels);
  const char* vocab_key = "stt.moss.decoder.vocab_size";
  st = check_token_ids(kWho, vocab_key, d.vocab_size, {{"stt.moss.audio_token_id", hp.audio_token_id}});
  const std::pair<const char*, const std::vector<int32_t>*> arrays[] = {
      {"stt.moss.prompt_prefix_tokens", &hp.prompt_prefix},
      {"stt.moss.prompt_suffix_tokens", &hp.prompt_suffix},
      {"stt.moss.digit_tokens", &hp.digit_tokens},
  };
  for (const auto& [name, ids] : arrays)
    for (int32_t id : *ids)
      if (st == VOCRIN_STATUS_OK) st = check_token_ids(kWho, vocab_key, d.vocab_size, {{name, id}});
  if (st == VOCRIN_STATUS_OK) st = check_token_list(kWho, vocab_key, d.vocab_size, tok);
  if (st == VOCRIN_STATUS_OK) st = check_file_tensors(g, weight_table().list(table_widths(hp)), kWho);
  return st;
}

vocrin_status make_frontend(MossModel* m, const FamilyLoad& f) {
  const auto& fe = m->hparams.fe;
  MelFrontendConfig c;
  c.sample_rate = fe.sample_rate;
  c.num_mels = fe.num_mels;
  c.n_fft = fe.n_fft;
  c.win_length = fe.win_length;
  c.hop_length = fe.hop_length;
  c.pre_emphasis = fe.pre_emphasis;
  c.f_min = fe.f_min;
  c.f_max = fe.f_max;
  c.pad_mode = fe.pad_mode;
  c.window = fe.window;
  c.normalize = fe.normalize;
  return load_mel_frontend(f.g, f.path, kWho, c, &m->mel);
}

void set_capabilities(MossModel* m) {
  m->caps.sample_rate = 16000;
  m->caps.timestamps = 2;
  m->caps.translate = 0;
  m->features |= VOCRIN_FEATURE_BIT(VOCRIN_FEATURE_FAMILY_3) | VOCRIN_FEATURE_BIT(VOCRIN_FEATURE_DIARIZATION);
}

vocrin_status load_steps(MossModel* m, const FamilyLoad& f) {
  if (f.file.variant.empty()) m->variant = "moss-transcribe-diarize";
  set_capabilities(m);
  vocrin_status st = read_file_capabilities(f.g, m);
  if (st == VOCRIN_STATUS_OK) st = m->tok.load(f.g);
  if (st == VOCRIN_STATUS_OK) {
    KeyReader r(f.g, kWho);
    r.optional("tokenizer.chat_template", "", &m->chat_template);
    st = r.status();
  }
  HParams& hp = m->hparams;
  if (st == VOCRIN_STATUS_OK) st = read_hparams(f.g, &hp);
  if (st != VOCRIN_STATUS_OK) return st;
  if (int32_t(m->tok.tokens.size()) != hp.dec.vocab_size)
    return load_error("moss: tokenizer vocab (%d) != decoder vocab_size (%d)", int(m->tok.tokens.size()),
                      hp.dec.vocab_size);
  if (m->tok.eos_id < 0) return load_error("moss: GGUF tokenizer has no eos_token_id");
  m->bos = m->tok.bos_id;
  m->eos = m->tok.eos_id;
  m->vocab = hp.dec.vocab_size;
  if (st = check_against_file(f.g, hp, m->tok); st != VOCRIN_STATUS_OK) return st;
  if (st = make_frontend(m, f); st != VOCRIN_STATUS_OK) return st;
  st = load_weights(m, f, &m->held, [&](ggml_context* ctx) { return bind_tensors(ctx, hp, &m->weights); });
  if (st != VOCRIN_STATUS_OK) return st;
  return causal_lm::bind_decoder(m, hp.dec, &m->weights.dec_layers, {m->weights.token_embd, m->weights.output_norm},
                                 kWho);
}

}  // namespace

vocrin_status bind_tensors(ggml_context* ctx, const HParams& hp, Weights* w) {
  vocrin_status st = weight_table().bind(ctx, table_widths(hp), kWho, w);
  if (st != VOCRIN_STATUS_OK) return st;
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
