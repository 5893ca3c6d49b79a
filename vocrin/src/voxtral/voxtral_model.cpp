// Voxtral hyperparameters, their checks, the control tokens, the front end, the load and the session.
#include <cmath>
#include <string>

#include "core/causal_lm/session.h"
#include "core/backend_select.h"
#include "core/family_load.h"
#include "core/graph/compute.h"
#include "core/logging.h"
#include "core/mel_frontend_file.h"
#include "core/tensor_load.h"
#include "voxtral/voxtral.h"

namespace vocrin::voxtral {

const vocrin_arch_ops arch_ops = offline_arch_ops("voxtral", load, init_context, run, run_batch);

namespace {

constexpr const char* kWho = "voxtral";

std::string k(const char* leaf) { return std::string("stt.voxtral.") + leaf; }

vocrin_status required_float(const gguf_context* g, const std::string& name, float* out) {
  return read_required_float(g, name.c_str(), kWho, out);
}

}  // namespace

vocrin_status read_hparams(const gguf_context* g, Hparams* hp) {
  if (g == nullptr || hp == nullptr) return VOCRIN_STATUS_INVALID_ARGUMENT;
  auto& e = hp->enc;
  auto& p = hp->proj;
  auto& d = hp->dec;
  auto& f = hp->fe;
  const std::string ks[] = {
      k("encoder.n_layers"),        k("encoder.d_model"),           k("encoder.n_heads"),
      k("encoder.head_dim"),        k("encoder.ffn_dim"),           k("encoder.num_mel_bins"),
      k("encoder.max_source_positions"), k("encoder.activation"),   k("projector.downsample_factor"),
      k("projector.input_dim"),     k("projector.hidden_act"),      k("decoder.n_layers"),
      k("decoder.hidden_size"),     k("decoder.intermediate_size"), k("decoder.n_heads"),
      k("decoder.n_kv_heads"),      k("decoder.head_dim"),          k("decoder.hidden_act"),
      k("decoder.rms_norm_eps"),    k("decoder.rope_theta"),        k("decoder.max_position_embeddings"),
      k("decoder.tie_word_embeddings"), k("decoder.vocab_size"),    k("audio_token_id"),
  };
  KeyReader r(g, kWho);
  r.required(ks[0].c_str(), &e.n_layers)
      .required(ks[1].c_str(), &e.d_model)
      .required(ks[2].c_str(), &e.n_heads)
      .required(ks[3].c_str(), &e.head_dim)
      .required(ks[4].c_str(), &e.ffn_dim)
      .required(ks[5].c_str(), &e.num_mel_bins)
      .required(ks[6].c_str(), &e.max_source_positions)
      .required(ks[7].c_str(), &e.activation)
      .required(ks[8].c_str(), &p.downsample)
      .required(ks[9].c_str(), &p.input_dim)
      .required(ks[10].c_str(), &p.hidden_act)
      .required(ks[11].c_str(), &d.n_layers)
      .required(ks[12].c_str(), &d.hidden_size)
      .required(ks[13].c_str(), &d.intermediate_size)
      .required(ks[14].c_str(), &d.n_heads)
      .required(ks[15].c_str(), &d.n_kv_heads)
      .required(ks[16].c_str(), &d.head_dim)
      .required(ks[17].c_str(), &d.hidden_act)
      .then([&] { return required_float(g, ks[18], &d.rms_norm_eps); })
      .then([&] { return required_float(g, ks[19], &d.rope_theta); })
      .required(ks[20].c_str(), &d.max_position_embeddings)
      .optional(ks[21].c_str(), false, &d.tie_word_embeddings)
      .required(ks[22].c_str(), &d.vocab_size)
      .required(ks[23].c_str(), &hp->audio_token_id)
      .required(key::kFrontendType, &f.type)
      .required(key::kFrontendNumMels, &f.num_mels)
      .required(key::kFrontendSampleRate, &f.sample_rate)
      .required(key::kFrontendNFft, &f.n_fft)
      .required(key::kFrontendWinLength, &f.win_length)
      .required(key::kFrontendHopLength, &f.hop_length)
      .required(key::kFrontendWindow, &f.window)
      .required(key::kFrontendNormalize, &f.normalize)
      .then([&] { return required_float(g, key::kFrontendDither, &f.dither); })
      .then([&] { return required_float(g, key::kFrontendPreEmphasis, &f.pre_emphasis); })
      .then([&] { return required_float(g, key::kFrontendFMin, &f.f_min); })
      .then([&] { return required_float(g, key::kFrontendFMax, &f.f_max); })
      .optional(key::kFrontendPadMode, "reflect", &f.pad_mode)
      .optional(key::kFrontendCenter, true, &f.center)
      .optional(key::kFrontendMelNorm, "slaney", &f.mel_norm)
      .optional(key::kFrontendChunkLength, 0, &f.chunk_length)
      .optional(key::kFrontendNSamples, 0, &f.n_samples)
      .optional(key::kFrontendNbMaxFrames, 0, &f.nb_max_frames);
  return r.ok() ? validate_hparams(*hp) : r.status();
}

vocrin_status validate_hparams(const Hparams& hp) {
  const auto& e = hp.enc;
  const auto& p = hp.proj;
  const auto& d = hp.dec;
  if (e.n_layers < 1 || e.d_model < 1 || e.n_heads < 1 || e.ffn_dim < 1 || e.num_mel_bins < 1 ||
      e.max_source_positions < 1)
    return load_error("voxtral: encoder hparams must be positive");
  if (e.d_model % e.n_heads != 0)
    return load_error("voxtral: encoder d_model (%d) not divisible by n_heads (%d)", e.d_model, e.n_heads);
  if (e.head_dim != e.d_model / e.n_heads)
    return load_error("voxtral: encoder head_dim (%d) != d_model/n_heads (%d)", e.head_dim, e.d_model / e.n_heads);
  if (p.downsample < 1 || p.input_dim < 1) return load_error("voxtral: projector hparams must be positive");
  if (p.input_dim != e.d_model * p.downsample)
    return load_error("voxtral: projector input_dim (%d) != enc_d_model*downsample (%d)", p.input_dim,
                      e.d_model * p.downsample);
  if (e.max_source_positions % p.downsample != 0)
    return load_error("voxtral: max_source_positions (%d) not divisible by downsample (%d)", e.max_source_positions,
                      p.downsample);
  if (d.n_layers < 1 || d.hidden_size < 1 || d.n_heads < 1 || d.n_kv_heads < 1 || d.head_dim < 1 ||
      d.intermediate_size < 1)
    return load_error("voxtral: decoder hparams must be positive");
  if (d.n_heads % d.n_kv_heads != 0)
    return load_error("voxtral: n_heads (%d) not divisible by n_kv_heads (%d)", d.n_heads, d.n_kv_heads);
  if (d.hidden_act != "silu" && d.hidden_act != "swish")
    return load_error("voxtral: unsupported decoder hidden_act \"%s\" (only silu/swish)", d.hidden_act.c_str());
  if (e.activation != "gelu")
    return load_error("voxtral: unsupported encoder activation \"%s\" (only gelu)", e.activation.c_str());
  if (p.hidden_act != "gelu")
    return load_error("voxtral: unsupported projector hidden_act \"%s\" (only gelu)", p.hidden_act.c_str());
  if (hp.fe.type != "mel") return load_error("voxtral: unsupported frontend type \"%s\"", hp.fe.type.c_str());
  return check_window_keys(kWho, hp.fe.n_samples, hp.fe.chunk_length, hp.fe.nb_max_frames, hp.fe.sample_rate,
                           hp.fe.hop_length);
}

int64_t max_audio_ms(const Hparams& hp) {
  const uint64_t pos = uint64_t(std::max(hp.enc.max_source_positions, 0));
  const uint64_t ds = uint64_t(std::max(hp.proj.downsample, 0));
  const uint64_t frames = uint64_t(std::max(hp.fe.nb_max_frames, 0)), hop = uint64_t(std::max(hp.fe.hop_length, 0));
  const uint64_t sr = uint64_t(std::max(hp.fe.sample_rate, 0)), ctx = uint64_t(std::max(hp.dec.max_position_embeddings, 0));
  if (pos < 1 || ds < 1 || ds > pos || frames < 1 || hop < 1 || sr < 1 || ctx < 465) return 0;
  const uint64_t window_ms = frames * hop * 1000 / sr;
  return int64_t(window_ms * (ctx - 464) / (pos / ds));
}

namespace {

vocrin_status check_against_file(const gguf_context* g, const Hparams& hp, const Tokenizer& tok) {
  const auto& e = hp.enc;
  const auto& d = hp.dec;
  const int64_t n_tensors = gguf_get_n_tensors(g);
  vocrin_status st =
      check_ranges(kWho, {{"stt.voxtral.encoder.n_layers", e.n_layers, 1, n_tensors},
                          {"stt.voxtral.encoder.d_model", e.d_model, 1, kMaxWidth},
                          {"stt.voxtral.encoder.ffn_dim", e.ffn_dim, 1, kMaxWidth},
                          {"stt.voxtral.encoder.num_mel_bins", e.num_mel_bins, 1, 1024},
                          {"stt.voxtral.encoder.max_source_positions", e.max_source_positions, 1, kMaxPositions},
                          {"stt.voxtral.decoder.n_layers", d.n_layers, 1, n_tensors},
                          {"stt.voxtral.decoder.hidden_size", d.hidden_size, 1, kMaxWidth},
                          {"stt.voxtral.decoder.intermediate_size", d.intermediate_size, 1, kMaxWidth},
                          {"stt.voxtral.decoder.head_dim", d.head_dim, 2, 1024},
                          {"stt.voxtral.decoder.n_kv_heads", d.n_kv_heads, 1, d.n_heads},
                          {"stt.voxtral.decoder.max_position_embeddings", d.max_position_embeddings, 1,
                           int64_t(1) << 20},
                          {"stt.voxtral.decoder.vocab_size", d.vocab_size, 1, int64_t(1) << 24}});
  if (st == VOCRIN_STATUS_OK)
    st = check_token_ids(kWho, "stt.voxtral.decoder.vocab_size", d.vocab_size,
                         {{"stt.voxtral.audio_token_id", hp.audio_token_id}});
  if (st == VOCRIN_STATUS_OK) st = check_token_list(kWho, "stt.voxtral.decoder.vocab_size", d.vocab_size, tok);
  if (st == VOCRIN_STATUS_OK) st = check_file_tensors(g, weight_table().list(table_widths(hp)), kWho);
  return st;
}

vocrin_status resolve_control_tokens(VoxtralModel* m) {
  const std::pair<const char*, int32_t*> pieces[] = {{"[INST]", &m->ctl.inst},
                                                     {"[BEGIN_AUDIO]", &m->ctl.begin_audio},
                                                     {"[/INST]", &m->ctl.inst_end},
                                                     {"[TRANSCRIBE]", &m->ctl.transcribe}};
  for (const auto& [piece, id] : pieces) {
    *id = m->tok.token_id(piece);
    if (*id < 0) return load_error("voxtral: control token \"%s\" not in tokenizer", piece);
  }
  m->ctl.bos = m->tok.bos_id;
  m->ctl.eos = m->tok.eos_id;
  if (m->ctl.bos < 0 || m->ctl.eos < 0) return load_error("voxtral: tokenizer missing bos/eos id");
  return VOCRIN_STATUS_OK;
}

vocrin_status make_frontend(VoxtralModel* m, const FamilyLoad& f) {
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

vocrin_status load_steps(VoxtralModel* m, const FamilyLoad& f) {
  if (f.file.variant.empty()) m->variant = "voxtral-mini-3b-2507";
  m->caps.sample_rate = 16000;
  m->caps.timestamps = 0;
  m->caps.translate = 1;
  m->caps.lang_detect = 0;
  m->caps.streaming = 0;
  m->features |= VOCRIN_FEATURE_BIT(0) | VOCRIN_FEATURE_BIT(VOCRIN_FEATURE_FAMILY_3);
  vocrin_status st = read_file_capabilities(f.g, m);
  if (st == VOCRIN_STATUS_OK) st = m->tok.load(f.g);
  if (st == VOCRIN_STATUS_OK) st = read_hparams(f.g, &m->hparams);
  if (st != VOCRIN_STATUS_OK) return st;
  Hparams& hp = m->hparams;
  m->caps.max_audio_ms = max_audio_ms(hp);
  if (int32_t(m->tok.tokens.size()) != hp.dec.vocab_size)
    return load_error("voxtral: tokenizer vocab (%d) != decoder vocab_size (%d)", int(m->tok.tokens.size()),
                      hp.dec.vocab_size);
  if (m->tok.eos_id < 0) return load_error("voxtral: GGUF tokenizer has no eos_token_id");
  if (st = resolve_control_tokens(m); st != VOCRIN_STATUS_OK) return st;
  if (st = check_against_file(f.g, hp, m->tok); st != VOCRIN_STATUS_OK) return st;
  if (st = make_frontend(m, f); st != VOCRIN_STATUS_OK) return st;
  st = load_weights(m, f, &m->held, [&](ggml_context* ctx) {
    vocrin_status b = weight_table().bind(ctx, table_widths(hp), kWho, &m->weights);
    for (size_t l = 0; b == VOCRIN_STATUS_OK && l < m->weights.dec_blocks.size(); ++l) {
      const auto& L = m->weights.dec_blocks[l];
      if (L.gate->type != L.up->type)
        b = load_error("voxtral: ffn gate/up dtype mismatch at layer %d (%d vs %d)", int(l), int(L.gate->type),
                       int(L.up->type));
    }
    return b;
  });
  if (st != VOCRIN_STATUS_OK) return st;
  st = causal_lm::bind_decoder(m, hp.dec, &m->weights.dec_blocks,
                               {m->weights.token_embd, m->weights.output_norm, m->weights.output}, kWho);
  // One window's encoder graph built and dropped: its weights are packed now, not by the first run.
  if (st == VOCRIN_STATUS_OK && !m->weights.enc_blocks.empty())
    graph::pack_weights_at_load(size_t(32) << 20, [&](ggml_context* ctx) {
      build_encoder_graph(ctx, m->weights, hp, 2 * hp.enc.max_source_positions, true);
    });
  return st;
}

}  // namespace

vocrin_status load(vocrin::LoadContext* lc, const vocrin_model_load_params* params, vocrin_model** out) {
  return vocrin::load_family<VoxtralModel>(
      lc, params, out, arch_ops, [](VoxtralModel& m, const vocrin::FamilyLoad& f) { return load_steps(&m, f); });
}

vocrin_status init_context(vocrin_model* model, const vocrin_session_params* params, vocrin_session** out) {
  return causal_lm::init_session<VoxtralSession, VoxtralModel>(model, params, out, arch_ops, "voxtral", 4096, true);
}

}  // namespace vocrin::voxtral
