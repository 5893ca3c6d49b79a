// Voxtral hyperparameters, their checks, the control tokens, the front end, the load and the session.
#include <cmath>
#include <string>

#include "core/causal_lm/session.h"
#include "core/backend_select.h"
#include "core/family_load.h"
#include "core/key_table.h"
#include "core/graph/compute.h"
#include "core/logging.h"
#include "core/mel_frontend_file.h"
#include "core/tensor_load.h"
#include "voxtral/voxtral.h"

namespace vocrin::voxtral {

// Turns a GGUF file into a ready model and opens sessions on it. The family loader calls
// load_steps, which reads capabilities, tokenizer and hyperparameters, resolves the control
// tokens, compares the file's tensors with the expected shapes, makes the mel front end and then
// binds the weights. The order matters: expected shapes, front-end settings and the audio limit
// are all derived from hyperparameters that validate_hparams has already accepted. The first
// failing step ends the load with its status.
const vocrin_arch_ops arch_ops = offline_arch_ops("voxtral", load, init_context, run, run_batch);

namespace {

constexpr const char* kWho = "voxtral";

// The generation reserve and the prompt's own tokens a run needs besides the audio (max_audio_ms).
constexpr int64_t kContextBeside = 464;

// Puts the family's prefix before a leaf: "encoder.d_model" becomes "stt.voxtral.encoder.d_model".
std::string k(const char* leaf) { return std::string("stt.voxtral.") + leaf; }

KeyTable<Hparams> make_key_table() {
  using H = Hparams;
  KeyTable<H> t(kWho);
  // A bound given as a lambda is computed from other fields of the same Hparams, and the rows it
  // depends on stand before it; keep that order when adding keys. The lower bounds of 1 on head
  // counts and downsample also matter later, because validate_hparams divides by them. With 1500
  // positions and a downsample of 4, the smallest accepted context is 1500 / 4 + 464 = 839.
  t.layers(k("encoder.n_layers"), VOCRIN_FIELD(enc.n_layers), tensor::kEncBlock)
      .u32(k("encoder.d_model"), VOCRIN_FIELD(enc.d_model), 1, kMaxWidth)
      .u32(k("encoder.n_heads"), VOCRIN_FIELD(enc.n_heads), 1, [](const H& h) { return h.enc.d_model; })
      .u32(k("encoder.head_dim"), VOCRIN_FIELD(enc.head_dim), 1, kMaxWidth)
      .u32(k("encoder.ffn_dim"), VOCRIN_FIELD(enc.ffn_dim), 1, kMaxWidth)
      .u32(k("encoder.num_mel_bins"), VOCRIN_FIELD(enc.num_mel_bins), 1, 1024)
      .u32(k("encoder.max_source_positions"), VOCRIN_FIELD(enc.max_source_positions), 1, kMaxPositions)
      .text(k("encoder.activation"), VOCRIN_FIELD(enc.activation))
      .u32(k("projector.downsample_factor"), VOCRIN_FIELD(proj.downsample), 1,
           [](const H& h) { return h.enc.max_source_positions; })
      .u32(k("projector.input_dim"), VOCRIN_FIELD(proj.input_dim), 1, kMaxWidth)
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
      // One window's audio tokens, the prompt and the generation reserve.
      .u32(k("decoder.max_position_embeddings"), VOCRIN_FIELD(dec.max_position_embeddings),
           [](const H& h) { return h.enc.max_source_positions / h.proj.downsample + kContextBeside; },
           int64_t(1) << 20)
      .flag(k("decoder.tie_word_embeddings"), VOCRIN_FIELD(dec.tie_word_embeddings), false)
      .u32(k("decoder.vocab_size"), VOCRIN_FIELD(dec.vocab_size), 1, int64_t(1) << 24)
      .token(k("audio_token_id"), VOCRIN_FIELD(audio_token_id), k("decoder.vocab_size"),
             [](const H& h) { return h.dec.vocab_size; })
      .include(frontend_keys({.mel_norm = "slaney", .windows = true}), VOCRIN_FIELD(fe));
  return t;
}

}  // namespace

const KeyTable<Hparams>& key_table() {
  // Built on the first call and kept for the life of the program, so the returned reference stays
  // valid.
  static const KeyTable<Hparams> t = make_key_table();
  return t;
}

vocrin_status read_hparams(const gguf_context* g, Hparams* hp) {
  if (g == nullptr || hp == nullptr) return VOCRIN_STATUS_INVALID_ARGUMENT;
  // The cross-field checks run only after a successful read, since they rely on the ranges the
  // table enforces.
  const vocrin_status st = key_table().read(g, hp);
  return st == VOCRIN_STATUS_OK ? validate_hparams(*hp) : st;
}

// Checks how fields agree with each other, not their single ranges. n_heads, downsample,
// n_kv_heads and the hop length are used as divisors without a test, so they must be nonzero on
// entry.
vocrin_status validate_hparams(const Hparams& hp) {
  const auto& e = hp.enc;
  const auto& p = hp.proj;
  const auto& d = hp.dec;
  if (e.d_model % e.n_heads != 0)
    return load_error("voxtral: encoder d_model (%d) not divisible by n_heads (%d)", e.d_model, e.n_heads);
  // The encoder graph computes its head width as d_model / n_heads and does not read head_dim, so
  // a differing value would be silently ignored. For example, 1280 / 20 gives 64.
  if (e.head_dim != e.d_model / e.n_heads)
    return load_error("voxtral: encoder head_dim (%d) != d_model/n_heads (%d)", e.head_dim, e.d_model / e.n_heads);
  // The adapter's first matrix takes `downsample` encoder frames joined into one row: 1280 x 4 =
  // 5120 values.
  if (p.input_dim != e.d_model * p.downsample)
    return load_error("voxtral: projector input_dim (%d) != enc_d_model*downsample (%d)", p.input_dim,
                      e.d_model * p.downsample);
  // The encoder output is reshaped into whole groups of `downsample` frames; a remainder would
  // leave elements that fit no audio token. 1500 / 4 gives 375 with nothing left over.
  if (e.max_source_positions % p.downsample != 0)
    return load_error("voxtral: max_source_positions (%d) not divisible by downsample (%d)", e.max_source_positions,
                      p.downsample);
  if (d.n_heads % d.n_kv_heads != 0)
    return load_error("voxtral: n_heads (%d) not divisible by n_kv_heads (%d)", d.n_heads, d.n_kv_heads);
  // Both spellings name the same function, so either is accepted.
  if (d.hidden_act != "silu" && d.hidden_act != "swish")
    return load_error("voxtral: unsupported decoder hidden_act \"%s\" (only silu/swish)", d.hidden_act.c_str());
  // The graph hard-codes the erf form of GELU for the encoder and the adapter, so another
  // activation has to be refused rather than computed wrongly.
  if (e.activation != "gelu")
    return load_error("voxtral: unsupported encoder activation \"%s\" (only gelu)", e.activation.c_str());
  if (p.hidden_act != "gelu")
    return load_error("voxtral: unsupported projector hidden_act \"%s\" (only gelu)", p.hidden_act.c_str());
  if (hp.fe.type != "mel") return load_error("voxtral: unsupported frontend type \"%s\"", hp.fe.type.c_str());
  // The encoder's first convolution reads num_mel_bins rows of the front end's features.
  if (hp.fe.num_mels != e.num_mel_bins)
    return load_error("voxtral: %s=%d differs from stt.voxtral.encoder.num_mel_bins=%d", key::kFrontendNumMels,
                      hp.fe.num_mels, e.num_mel_bins);
  // A window's frames halve in the encoder into its positions, and its samples give them all.
  const Windows w = windows_of(hp);
  // The second convolution has stride 2, so 3000 frames become 1500 positions. build_encoder_graph
  // refuses any other length, and this catches the mismatch at load.
  if (w.frames != 2 * e.max_source_positions)
    return load_error("voxtral: a window of %d frames (%s) is not 2 x stt.voxtral.encoder.max_source_positions=%d",
                      w.frames, key::kFrontendNbMaxFrames, e.max_source_positions);
  // encode needs F frames from each window's samples: 480000 samples at a hop of 160 give exactly
  // 3000.
  if (w.samples / hp.fe.hop_length < w.frames)
    return load_error("voxtral: a window of %d samples (%s) gives %d frames of %s=%d, fewer than its %d", w.samples,
                      key::kFrontendNSamples, w.samples / hp.fe.hop_length, key::kFrontendHopLength,
                      hp.fe.hop_length, w.frames);
  return VOCRIN_STATUS_OK;
}

// Longest clip in milliseconds: the window length times the context left for audio, divided by the
// audio tokens per window. With 3000 frames, hop 160, 16000 Hz, 375 tokens and a context of 8192,
// that is 30000 x 7728 / 375 = 618240 ms. Negative fields are raised to 0 before the unsigned
// casts, where they would otherwise become huge.
int64_t max_audio_ms(const Hparams& hp) {
  const uint64_t pos = uint64_t(std::max(hp.enc.max_source_positions, 0));
  const uint64_t ds = uint64_t(std::max(hp.proj.downsample, 0));
  const uint64_t frames = uint64_t(std::max(hp.fe.nb_max_frames, 0)), hop = uint64_t(std::max(hp.fe.hop_length, 0));
  const uint64_t sr = uint64_t(std::max(hp.fe.sample_rate, 0)), ctx = uint64_t(std::max(hp.dec.max_position_embeddings, 0));
  // 465 is the smallest context that leaves one position for audio after the 464 held back. A
  // downsample above the position count would make pos / ds zero and the division below invalid.
  if (pos < 1 || ds < 1 || ds > pos || frames < 1 || hop < 1 || sr < 1 || ctx < 465) return 0;
  const uint64_t window_ms = frames * hop * 1000 / sr;
  return int64_t(window_ms * (ctx - 464) / (pos / ds));
}

namespace {

vocrin_status check_against_file(const gguf_context* g, const Hparams& hp, const Tokenizer& tok) {
  // The token list is checked first; the tensor check then derives its shapes from hp, which must
  // already be validated.
  vocrin_status st = check_token_list(kWho, "stt.voxtral.decoder.vocab_size", hp.dec.vocab_size, tok);
  if (st == VOCRIN_STATUS_OK) st = check_file_tensors(g, weight_table().list(table_widths(hp)), kWho);
  return st;
}

// Needs a loaded tokenizer. The four bracketed pieces are looked up by their text, while bos and
// eos come from ids the tokenizer already holds. A missing one fails the load, so no -1 can reach
// a prompt.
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
  return load_mel_frontend(f.g, f.path, kWho, mel_config_of(m->hparams.fe), &m->mel);
}

vocrin_status load_steps(VoxtralModel* m, const FamilyLoad& f) {
  if (f.file.variant.empty()) m->variant = "voxtral-mini-3b-2507";
  m->caps.sample_rate = 16000;
  m->caps.timestamps = 0;
  m->caps.translate = 1;
  m->caps.lang_detect = 0;
  m->caps.streaming = 0;
  m->features |= VOCRIN_FEATURE_BIT(0) | VOCRIN_FEATURE_BIT(VOCRIN_FEATURE_FAMILY_3);
  // Stays below the defaults above: set afterwards, they would overwrite whatever this call stores
  // in the same fields.
  vocrin_status st = read_file_capabilities(f.g, m);
  if (st == VOCRIN_STATUS_OK) st = m->tok.load(f.g);
  if (st == VOCRIN_STATUS_OK) st = read_hparams(f.g, &m->hparams);
  if (st != VOCRIN_STATUS_OK) return st;
  Hparams& hp = m->hparams;
  m->caps.max_audio_ms = max_audio_ms(hp);
  // Token ids select rows of the embedding table and output columns of the decoder, so both sizes
  // must be equal.
  if (int32_t(m->tok.tokens.size()) != hp.dec.vocab_size)
    return load_error("voxtral: tokenizer vocab (%d) != decoder vocab_size (%d)", int(m->tok.tokens.size()),
                      hp.dec.vocab_size);
  if (m->tok.eos_id < 0) return load_error("voxtral: GGUF tokenizer has no eos_token_id");
  if (st = resolve_control_tokens(m); st != VOCRIN_STATUS_OK) return st;
  if (st = check_against_file(f.g, hp, m->tok); st != VOCRIN_STATUS_OK) return st;
  if (st = make_frontend(m, f); st != VOCRIN_STATUS_OK) return st;
  st = load_weights(m, f, &m->held, [&](ggml_context* ctx) {
    vocrin_status b = weight_table().bind(ctx, table_widths(hp), kWho, &m->weights);
    // Stops at the first layer whose gate and up matrices have different types; the status
    // returned from here fails the load.
    for (size_t l = 0; b == VOCRIN_STATUS_OK && l < m->weights.dec_blocks.size(); ++l) {
      const auto& L = m->weights.dec_blocks[l];
      if (L.gate->type != L.up->type)
        b = load_error("voxtral: ffn gate/up dtype mismatch at layer %d (%d vs %d)", int(l), int(L.gate->type),
                       int(L.up->type));
    }
    return b;
  });
  if (st != VOCRIN_STATUS_OK) return st;
  // Follows load_weights, whose callback fills the pointers passed here.
  st = causal_lm::bind_decoder(m, hp.dec, &m->weights.dec_blocks,
                               {m->weights.token_embd, m->weights.output_norm, m->weights.output}, kWho);
  // One window's encoder graph built and dropped: its weights are packed now, not by the first run.
  if (st == VOCRIN_STATUS_OK && !m->weights.enc_blocks.empty())
    graph::pack_weights_at_load(size_t(32) << 20, [&](ggml_context* ctx) {
      // Twice the position count is the only frame count this builder accepts. Its result is
      // dropped, since building the graph is all that is wanted.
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
