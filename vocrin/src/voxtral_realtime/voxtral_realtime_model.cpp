// Voxtral realtime hyperparameters and their checks, the front end, the load, the session and the
// extension rule.
#include <algorithm>
#include <string>

#include "core/backend_select.h"
#include "core/family_load.h"
#include "core/graph/compute.h"
#include "core/logging.h"
#include "core/mel_frontend_file.h"
#include "voxtral_realtime/voxtral_realtime.h"

namespace vocrin::voxtral_realtime {

const vocrin_arch_ops arch_ops = {
    "voxtral_realtime", load,          init_context,    run,          run_batch,    stream_prepare,
    stream_begin,       stream_feed,   stream_finalize, stream_reset, ext_validate, nullptr,
};

Session::~Session() {
  stream.enc_kv.release();
  if (ada_buffer != nullptr) ggml_backend_buffer_free(ada_buffer);
  if (ada_ctx != nullptr) ggml_free(ada_ctx);
}

namespace {

constexpr const char* kWho = "voxtral_realtime";
constexpr const char* kPadKey = "stt.voxtral_realtime.streaming_pad_token_id";

std::string k(const char* leaf) { return std::string("stt.voxtral_realtime.") + leaf; }

bool silu(const std::string& a) { return a == "silu" || a == "swish"; }

vocrin_status validate(const Hparams& hp) {
  const auto& e = hp.enc;
  const auto& d = hp.dec;
  if (e.n_layers < 1 || e.d_model < 1 || e.n_heads < 1 || e.head_dim < 1 || e.ffn_dim < 1 || e.num_mel_bins < 1 ||
      e.sliding_window <= 0)
    return load_error("voxtral_realtime: encoder hparams must be positive");
  if (e.n_heads != e.n_kv_heads) return load_error("voxtral_realtime: encoder expects full MHA (n_heads==n_kv_heads)");
  if (int64_t(hp.proj.input_dim) != int64_t(e.d_model) * hp.proj.downsample_factor)
    return load_error("voxtral_realtime: projector input_dim (%d) != enc_d_model*downsample (%d)", hp.proj.input_dim,
                      e.d_model * hp.proj.downsample_factor);
  if (d.n_layers < 1 || d.hidden_size < 1 || d.n_heads < 1 || d.n_kv_heads < 1 || d.head_dim < 1 ||
      d.intermediate_size <= 0)
    return load_error("voxtral_realtime: decoder hparams must be positive");
  if (d.n_heads % d.n_kv_heads != 0)
    return load_error("voxtral_realtime: n_heads (%d) not divisible by n_kv_heads (%d)", d.n_heads, d.n_kv_heads);
  if (!d.tie_word_embeddings) return load_error("voxtral_realtime: decoder expects tied lm_head");
  if (!silu(d.hidden_act))
    return load_error("voxtral_realtime: unsupported decoder hidden_act \"%s\"", d.hidden_act.c_str());
  if (!silu(e.hidden_act))
    return load_error("voxtral_realtime: unsupported encoder hidden_act \"%s\"", e.hidden_act.c_str());
  if (hp.proj.hidden_act != "gelu")
    return load_error("voxtral_realtime: unsupported projector hidden_act \"%s\"", hp.proj.hidden_act.c_str());
  if (hp.time.embed_dim != d.hidden_size)
    return load_error("voxtral_realtime: time_embed_dim (%d) != dec_hidden (%d)", hp.time.embed_dim, d.hidden_size);
  if (hp.fe.type != "mel") return load_error("voxtral_realtime: unsupported frontend type \"%s\"", hp.fe.type.c_str());
  return VOCRIN_STATUS_OK;
}

}  // namespace

vocrin_status read_hparams(const gguf_context* g, Hparams* hp) {
  if (g == nullptr || hp == nullptr) return VOCRIN_STATUS_INVALID_ARGUMENT;
  auto& e = hp->enc;
  auto& p = hp->proj;
  auto& d = hp->dec;
  auto& t = hp->time;
  auto& f = hp->fe;
  const std::string ks[] = {
      k("encoder.n_layers"),          k("encoder.d_model"),
      k("encoder.n_heads"),           k("encoder.n_kv_heads"),
      k("encoder.head_dim"),          k("encoder.ffn_dim"),
      k("encoder.num_mel_bins"),      k("encoder.max_position_embeddings"),
      k("encoder.sliding_window"),    k("encoder.rope_theta"),
      k("encoder.rms_norm_eps"),      k("encoder.hidden_act"),
      k("projector.downsample_factor"), k("projector.input_dim"),
      k("projector.audio_length_per_tok"), k("projector.hidden_act"),
      k("decoder.n_layers"),          k("decoder.hidden_size"),
      k("decoder.intermediate_size"), k("decoder.n_heads"),
      k("decoder.n_kv_heads"),        k("decoder.head_dim"),
      k("decoder.hidden_act"),        k("decoder.rms_norm_eps"),
      k("decoder.rope_theta"),        k("decoder.sliding_window"),
      k("decoder.max_position_embeddings"), k("decoder.tie_word_embeddings"),
      k("decoder.vocab_size"),        k("time.default_num_delay_tokens"),
      k("time.embed_theta"),          k("time.embed_dim"),
      k("time.ada_hidden"),
  };
  KeyReader r(g, kWho);
  r.required(ks[0].c_str(), &e.n_layers)
      .required(ks[1].c_str(), &e.d_model)
      .required(ks[2].c_str(), &e.n_heads)
      .required(ks[3].c_str(), &e.n_kv_heads)
      .required(ks[4].c_str(), &e.head_dim)
      .required(ks[5].c_str(), &e.ffn_dim)
      .required(ks[6].c_str(), &e.num_mel_bins)
      .required(ks[7].c_str(), &e.max_position_embeddings)
      .required(ks[8].c_str(), &e.sliding_window)
      .required(ks[9].c_str(), &e.rope_theta)
      .required(ks[10].c_str(), &e.rms_norm_eps)
      .required(ks[11].c_str(), &e.hidden_act)
      .required(ks[12].c_str(), &p.downsample_factor)
      .required(ks[13].c_str(), &p.input_dim)
      .required(ks[14].c_str(), &p.audio_length_per_tok)
      .required(ks[15].c_str(), &p.hidden_act)
      .required(ks[16].c_str(), &d.n_layers)
      .required(ks[17].c_str(), &d.hidden_size)
      .required(ks[18].c_str(), &d.intermediate_size)
      .required(ks[19].c_str(), &d.n_heads)
      .required(ks[20].c_str(), &d.n_kv_heads)
      .required(ks[21].c_str(), &d.head_dim)
      .required(ks[22].c_str(), &d.hidden_act)
      .required(ks[23].c_str(), &d.rms_norm_eps)
      .required(ks[24].c_str(), &d.rope_theta)
      .required(ks[25].c_str(), &d.sliding_window)
      .required(ks[26].c_str(), &d.max_position_embeddings)
      .optional(ks[27].c_str(), true, &d.tie_word_embeddings)
      .required(ks[28].c_str(), &d.vocab_size)
      .required(ks[29].c_str(), &t.default_num_delay_tokens)
      .required(ks[30].c_str(), &t.embed_theta)
      .required(ks[31].c_str(), &t.embed_dim)
      .required(ks[32].c_str(), &t.ada_hidden)
      .then([&] {
        const int64_t id = gguf_find_key(g, kPadKey);
        if (id < 0) return vocrin_status(VOCRIN_STATUS_OK);
        if (gguf_get_kv_type(g, id) != GGUF_TYPE_UINT32)
          return load_error("voxtral_realtime: streaming_pad_token_id wrong type");
        const uint32_t v = gguf_get_val_u32(g, id);
        hp->streaming_pad_token_id = v > uint32_t(INT32_MAX) ? -1 : int32_t(v);
        return vocrin_status(VOCRIN_STATUS_OK);
      })
      .required(key::kFrontendType, &f.type)
      .required(key::kFrontendNumMels, &f.num_mels)
      .required(key::kFrontendSampleRate, &f.sample_rate)
      .required(key::kFrontendNFft, &f.n_fft)
      .required(key::kFrontendWinLength, &f.win_length)
      .required(key::kFrontendHopLength, &f.hop_length)
      .required(key::kFrontendWindow, &f.window)
      .required(key::kFrontendNormalize, &f.normalize)
      .required("stt.frontend.global_log_mel_max", &f.global_log_mel_max)
      .required(key::kFrontendDither, &f.dither)
      .required(key::kFrontendPreEmphasis, &f.pre_emphasis)
      .required(key::kFrontendFMin, &f.f_min)
      .required(key::kFrontendFMax, &f.f_max)
      .optional(key::kFrontendPadMode, "reflect", &f.pad_mode)
      .optional(key::kFrontendMelNorm, "slaney", &f.mel_norm)
      .optional(key::kFrontendCenter, true, &f.center);
  return r.ok() ? validate(*hp) : r.status();
}

namespace {

// Sizes the graphs index by, the prompt ids and the decoder's window against the file, before any
// weight is allocated.
vocrin_status check_against_file(const gguf_context* g, const Hparams& hp, const Tokenizer& tok) {
  const auto& e = hp.enc;
  const auto& d = hp.dec;
  const int64_t n_tensors = gguf_get_n_tensors(g);
  // A decoder window of 0 leaves a stream's queries nothing to attend to.
  if (d.sliding_window < 1) return load_error("voxtral_realtime: decoder sliding_window must be positive");
  vocrin_status st = check_ranges(
      kWho, {{"stt.voxtral_realtime.encoder.n_layers", e.n_layers, 1, n_tensors},
             {"stt.voxtral_realtime.encoder.d_model", e.d_model, 1, kMaxWidth},
             {"stt.voxtral_realtime.encoder.head_dim", e.head_dim, 1, 1024},
             {"stt.voxtral_realtime.encoder.ffn_dim", e.ffn_dim, 1, kMaxWidth},
             {"stt.voxtral_realtime.encoder.num_mel_bins", e.num_mel_bins, 1, 1024},
             {"stt.voxtral_realtime.projector.downsample_factor", hp.proj.downsample_factor, 1, 64},
             {"stt.voxtral_realtime.projector.audio_length_per_tok", hp.proj.audio_length_per_tok, 1, 1024},
             {"stt.voxtral_realtime.decoder.n_layers", d.n_layers, 1, n_tensors},
             {"stt.voxtral_realtime.decoder.hidden_size", d.hidden_size, 1, kMaxWidth},
             {"stt.voxtral_realtime.decoder.intermediate_size", d.intermediate_size, 1, kMaxWidth},
             {"stt.voxtral_realtime.decoder.head_dim", d.head_dim, 2, 1024},
             {"stt.voxtral_realtime.decoder.max_position_embeddings", d.max_position_embeddings, 1, int64_t(1) << 20},
             {"stt.voxtral_realtime.time.ada_hidden", hp.time.ada_hidden, 1, kMaxWidth}});
  if (st == VOCRIN_STATUS_OK)
    st = check_token_ids(kWho, "stt.voxtral_realtime.decoder.vocab_size", d.vocab_size,
                         {{kPadKey, hp.streaming_pad_token_id}});
  if (st == VOCRIN_STATUS_OK) st = check_token_list(kWho, "stt.voxtral_realtime.decoder.vocab_size", d.vocab_size, tok);
  if (st == VOCRIN_STATUS_OK) st = check_file_tensors(g, weight_table().list(table_widths(hp)), kWho);
  return st;
}

vocrin_status make_frontend(Model* m, const FamilyLoad& f) {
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
  c.global_log_mel_max = fe.global_log_mel_max;
  return load_mel_frontend(f.g, f.path, kWho, c, &m->mel);
}

vocrin_status check_gate_up(const char* which, const char* stack, size_t l, const ggml_tensor* gate,
                            const ggml_tensor* up) {
  if (gate->type == up->type) return VOCRIN_STATUS_OK;
  return load_error("voxtral_realtime: %s ffn gate/up dtype mismatch at layer %d", stack, int(l));
}

vocrin_status load_steps(Model* m, const FamilyLoad& f) {
  if (f.file.variant.empty()) m->variant = "voxtral-mini-4b-realtime-2602";
  m->caps.sample_rate = 16000;
  m->caps.timestamps = 0;
  m->caps.translate = 0;
  m->caps.streaming = 1;
  m->caps.reserved0 = 1;
  m->features |= VOCRIN_FEATURE_BIT(VOCRIN_FEATURE_FAMILY_3);
  vocrin_status st = read_file_capabilities(f.g, m);
  if (st == VOCRIN_STATUS_OK) st = m->tok.load(f.g);
  if (st == VOCRIN_STATUS_OK) st = read_hparams(f.g, &m->hparams);
  if (st != VOCRIN_STATUS_OK) return st;
  Hparams& hp = m->hparams;
  m->caps.max_audio_ms = 0;
  hp.n_vocab = int32_t(m->tok.tokens.size());
  hp.bos = m->tok.bos_id;
  hp.eos = m->tok.eos_id;
  if (hp.n_vocab != hp.dec.vocab_size)
    return load_error("voxtral_realtime: tokenizer vocab (%d) != decoder vocab_size (%d)", hp.n_vocab,
                      hp.dec.vocab_size);
  m->bos = hp.bos;
  m->pad = hp.streaming_pad_token_id;
  m->eos = hp.eos;
  if (m->bos < 0 || m->eos < 0) return load_error("voxtral_realtime: tokenizer missing bos/eos id");
  if (m->pad < 0) return load_error("voxtral_realtime: invalid streaming_pad token id");
  if (st = check_against_file(f.g, hp, m->tok); st != VOCRIN_STATUS_OK) return st;
  if (st = make_frontend(m, f); st != VOCRIN_STATUS_OK) return st;
  st = load_weights(m, f, &m->held, [&](ggml_context* ctx) {
    vocrin_status b = weight_table().bind(ctx, table_widths(hp), kWho, &m->weights);
    for (size_t l = 0; b == VOCRIN_STATUS_OK && l < m->weights.enc_layers.size(); ++l)
      b = check_gate_up("enc", "enc", l, m->weights.enc_layers[l].gate, m->weights.enc_layers[l].up);
    for (size_t l = 0; b == VOCRIN_STATUS_OK && l < m->weights.dec_layers.size(); ++l)
      b = check_gate_up("dec", "dec", l, m->weights.dec_layers[l].gate, m->weights.dec_layers[l].up);
    return b;
  });
  if (st != VOCRIN_STATUS_OK) return st;
  st = causal_lm::bind_decoder(m, hp.dec, &m->weights.dec_layers, {m->weights.token_embd, m->weights.output_norm},
                               kWho);
  // An encoder graph long enough for the packed products (projector included) built and dropped:
  // its weights are packed now, not by the first run.
  if (st == VOCRIN_STATUS_OK && !m->weights.enc_layers.empty())
    graph::pack_weights_at_load(size_t(32) << 20, [&](ggml_context* ctx) {
      build_encoder_graph(ctx, m->weights, hp, 2 * 32 * std::max(hp.proj.downsample_factor, 1) + 2, true);
    });
  return st;
}

}  // namespace

vocrin_status load(LoadContext* lc, const vocrin_model_load_params* params, vocrin_model** out) {
  return load_family<Model>(lc, params, out, arch_ops, [](Model& m, const FamilyLoad& f) { return load_steps(&m, f); });
}

vocrin_status init_context(vocrin_model* model, const vocrin_session_params* params, vocrin_session** out) {
  return causal_lm::init_session<Session, Model>(model, params, out, arch_ops, kWho, 2048, true);
}

bool ext_validate(const vocrin_model*, int32_t kind, uint32_t tag) { return kind == 1 && tag == kStreamTag; }

}  // namespace vocrin::voxtral_realtime
