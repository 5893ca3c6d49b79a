// Voxtral realtime hyperparameters and their checks, the front end, the load, the session and the
// extension rule.
#include <algorithm>
#include <string>

#include "core/backend_select.h"
#include "core/family_load.h"
#include "core/key_table.h"
#include "core/graph/compute.h"
#include "core/logging.h"
#include "core/mel_frontend_file.h"
#include "voxtral_realtime/voxtral_realtime.h"

namespace vocrin::voxtral_realtime {

// Members are set by position, so the order here must follow the declaration of vocrin_arch_ops.
// The streaming entries sit beside the offline ones, and the null last slot leaves that hook
// unset. load and init_context both hand this table on.
const vocrin_arch_ops arch_ops = {
    "voxtral_realtime", load,          init_context,    run,          run_batch,    stream_prepare,
    stream_begin,       stream_feed,   stream_finalize, stream_reset, ext_validate, nullptr,
};

// The buffer behind the ada tensors goes before the context that describes them. Both pointers may
// still be null in a session that ended before they were created.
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

// Each row ties a file key to a field. Three bounds are functions of fields from earlier rows:
// n_kv_heads looks at dec.n_heads, dec.max_position_embeddings at the delay, and the pad token at
// dec.vocab_size. Keep those rows ahead of the ones that use them. Other relations between fields
// belong in validate.
KeyTable<Hparams> make_key_table() {
  using H = Hparams;
  KeyTable<H> t(kWho);
  t.layers(k("encoder.n_layers"), VOCRIN_FIELD(enc.n_layers), tensor::kEncBlock)
      .u32(k("encoder.d_model"), VOCRIN_FIELD(enc.d_model), 1, kMaxWidth)
      .u32(k("encoder.n_heads"), VOCRIN_FIELD(enc.n_heads), 1, kMaxWidth)
      .u32(k("encoder.n_kv_heads"), VOCRIN_FIELD(enc.n_kv_heads), 1, kMaxWidth)
      .u32(k("encoder.head_dim"), VOCRIN_FIELD(enc.head_dim), 1, 1024)
      .u32(k("encoder.ffn_dim"), VOCRIN_FIELD(enc.ffn_dim), 1, kMaxWidth)
      .u32(k("encoder.num_mel_bins"), VOCRIN_FIELD(enc.num_mel_bins), 1, 1024)
      .u32(k("encoder.max_position_embeddings"), VOCRIN_FIELD(enc.max_position_embeddings), 0, int64_t(1) << 20)
      .u32(k("encoder.sliding_window"), VOCRIN_FIELD(enc.sliding_window), 1, kMaxPositions)
      .f32(k("encoder.rope_theta"), VOCRIN_FIELD(enc.rope_theta), std::pair{1e-3, 1e12})
      .f32(k("encoder.rms_norm_eps"), VOCRIN_FIELD(enc.rms_norm_eps))
      .text(k("encoder.hidden_act"), VOCRIN_FIELD(enc.hidden_act))
      .u32(k("projector.downsample_factor"), VOCRIN_FIELD(proj.downsample_factor), 1, 64)
      .u32(k("projector.input_dim"), VOCRIN_FIELD(proj.input_dim), 1, kMaxWidth)
      .u32(k("projector.audio_length_per_tok"), VOCRIN_FIELD(proj.audio_length_per_tok), 1, 1024)
      .text(k("projector.hidden_act"), VOCRIN_FIELD(proj.hidden_act))
      .layers(k("decoder.n_layers"), VOCRIN_FIELD(dec.n_layers), tensor::kDecBlock)
      .u32(k("decoder.hidden_size"), VOCRIN_FIELD(dec.hidden_size), 1, kMaxWidth)
      .u32(k("decoder.intermediate_size"), VOCRIN_FIELD(dec.intermediate_size), 1, kMaxWidth)
      .u32(k("decoder.n_heads"), VOCRIN_FIELD(dec.n_heads), 1, kMaxWidth)
      .u32(k("decoder.n_kv_heads"), VOCRIN_FIELD(dec.n_kv_heads), 1, [](const H& h) { return h.dec.n_heads; })
      .u32(k("decoder.head_dim"), VOCRIN_FIELD(dec.head_dim), 2, 1024)
      .text(k("decoder.hidden_act"), VOCRIN_FIELD(dec.hidden_act))
      .f32(k("decoder.rms_norm_eps"), VOCRIN_FIELD(dec.rms_norm_eps))
      .f32(k("decoder.rope_theta"), VOCRIN_FIELD(dec.rope_theta), std::pair{1e-3, 1e12})
      // A stream's queries attend to the window: none leaves them nothing.
      .u32(k("decoder.sliding_window"), VOCRIN_FIELD(dec.sliding_window), 1, kMaxPositions)
      .flag(k("decoder.tie_word_embeddings"), VOCRIN_FIELD(dec.tie_word_embeddings), true)
      .u32(k("decoder.vocab_size"), VOCRIN_FIELD(dec.vocab_size), 1, int64_t(1) << 24)
      .u32(k("time.default_num_delay_tokens"), VOCRIN_FIELD(time.default_num_delay_tokens), 0, kMaxPositions)
      .f32(k("time.embed_theta"), VOCRIN_FIELD(time.embed_theta))
      .u32(k("time.embed_dim"), VOCRIN_FIELD(time.embed_dim), 1, kMaxWidth)
      .u32(k("time.ada_hidden"), VOCRIN_FIELD(time.ada_hidden), 1, kMaxWidth)
      // The prompt (the start, the left padding and the delay) and an audio position past it.
      .u32(k("decoder.max_position_embeddings"), VOCRIN_FIELD(dec.max_position_embeddings),
           [](const H& h) { return int64_t(kLeftPadTokens) + h.time.default_num_delay_tokens + 2; }, int64_t(1) << 20)
      .token(kPadKey, VOCRIN_FIELD(streaming_pad_token_id), 32, k("decoder.vocab_size"),
             [](const H& h) { return h.dec.vocab_size; })
      .include(frontend_keys({.log_mel_max = true, .mel_norm = "slaney"}), VOCRIN_FIELD(fe));
  return t;
}

// Runs after the key table has checked the single values, so divisors such as n_kv_heads are at
// least 1 here. It covers relations between fields that the weight table and the graphs take for
// granted.
vocrin_status validate(const Hparams& hp) {
  const auto& e = hp.enc;
  const auto& d = hp.dec;
  // encoder_rows gives q, k and v one common width, n_heads x head_dim, so fewer key heads would
  // have no matching shape there.
  if (e.n_heads != e.n_kv_heads) return load_error("voxtral_realtime: encoder expects full MHA (n_heads==n_kv_heads)");
  // The projector joins downsample_factor encoder positions into one input row: width 1280 with
  // factor 4 needs input_dim 5120. The product is taken in 64 bits so that it cannot wrap before
  // the comparison.
  if (int64_t(hp.proj.input_dim) != int64_t(e.d_model) * hp.proj.downsample_factor)
    return load_error("voxtral_realtime: projector input_dim (%d) != enc_d_model*downsample (%d)", hp.proj.input_dim,
                      e.d_model * hp.proj.downsample_factor);
  // Each key/value head serves a whole number of query heads: 32 over 8 gives groups of 4, while
  // 32 over 6 is refused.
  if (d.n_heads % d.n_kv_heads != 0)
    return load_error("voxtral_realtime: n_heads (%d) not divisible by n_kv_heads (%d)", d.n_heads, d.n_kv_heads);
  // The weight table has no row for a separate output matrix, so token_embd has to serve for the
  // logits too.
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
  // The encoder's first convolution reads num_mel_bins rows of the front end's features.
  if (hp.fe.num_mels != e.num_mel_bins)
    return load_error("voxtral_realtime: %s=%d differs from stt.voxtral_realtime.encoder.num_mel_bins=%d",
                      key::kFrontendNumMels, hp.fe.num_mels, e.num_mel_bins);
  return VOCRIN_STATUS_OK;
}

}  // namespace

const KeyTable<Hparams>& key_table() {
  static const KeyTable<Hparams> t = make_key_table();
  return t;
}

// On failure *hp may already hold values from the file, so use it only after OK. validate is
// skipped after a failed read because its division counts on the ranges having been checked.
vocrin_status read_hparams(const gguf_context* g, Hparams* hp) {
  if (g == nullptr || hp == nullptr) return VOCRIN_STATUS_INVALID_ARGUMENT;
  const vocrin_status st = key_table().read(g, hp);
  return st == VOCRIN_STATUS_OK ? validate(*hp) : st;
}

namespace {

// The token list and the tensors against the file, before any weight is allocated.
vocrin_status check_against_file(const gguf_context* g, const Hparams& hp, const Tokenizer& tok) {
  vocrin_status st = check_token_list(kWho, "stt.voxtral_realtime.decoder.vocab_size", hp.dec.vocab_size, tok);
  if (st == VOCRIN_STATUS_OK) st = check_file_tensors(g, weight_table().list(table_widths(hp)), kWho);
  return st;
}

vocrin_status make_frontend(Model* m, const FamilyLoad& f) {
  return load_mel_frontend(f.g, f.path, kWho, mel_config_of(m->hparams.fe), &m->mel);
}

// The weight table already holds gate and up to one shape; this adds that their storage types
// agree. A file with, say, a Q8_0 gate and an F16 up is refused with the layer number.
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
  // The defaults above are in place before the file's capabilities are read into the same model.
  // max_audio_ms is zeroed after that read, so a value set by it would not last.
  vocrin_status st = read_file_capabilities(f.g, m);
  if (st == VOCRIN_STATUS_OK) st = m->tok.load(f.g);
  if (st == VOCRIN_STATUS_OK) st = read_hparams(f.g, &m->hparams);
  if (st != VOCRIN_STATUS_OK) return st;
  Hparams& hp = m->hparams;
  m->caps.max_audio_ms = 0;
  // The vocabulary size and the bos and eos ids come from the tokenizer, so it must be loaded
  // before this point. The size is then held against the decoder's, since token ids index the rows
  // of token_embd.
  hp.n_vocab = int32_t(m->tok.tokens.size());
  hp.bos = m->tok.bos_id;
  hp.eos = m->tok.eos_id;
  if (hp.n_vocab != hp.dec.vocab_size)
    return load_error("voxtral_realtime: tokenizer vocab (%d) != decoder vocab_size (%d)", hp.n_vocab,
                      hp.dec.vocab_size);
  m->bos = hp.bos;
  m->pad = hp.streaming_pad_token_id;
  m->eos = hp.eos;
  // A negative id means the token is absent. The offline prompt starts with bos and decoding stops
  // at eos, so neither can be missing.
  if (m->bos < 0 || m->eos < 0) return load_error("voxtral_realtime: tokenizer missing bos/eos id");
  if (m->pad < 0) return load_error("voxtral_realtime: invalid streaming_pad token id");
  if (st = check_against_file(f.g, hp, m->tok); st != VOCRIN_STATUS_OK) return st;
  if (st = make_frontend(m, f); st != VOCRIN_STATUS_OK) return st;
  // The callback binds the tensors and then compares types. Both loops test b first, so the first
  // error ends the checks and is the one handed back.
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
      // The frame count follows the downsample factor. With factor 4 it is 2 * 32 * 4 + 2 = 258
      // frames, which makes (258 - 2) / 2 + 1 = 129 encoder positions and 129 / 4 = 32 audio rows
      // by the arithmetic run_together uses.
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

// The model plays no part: kind 1 and the stream tag must come together, and either one alone is
// refused.
bool ext_validate(const vocrin_model*, int32_t kind, uint32_t tag) { return kind == 1 && tag == kStreamTag; }

}  // namespace vocrin::voxtral_realtime
