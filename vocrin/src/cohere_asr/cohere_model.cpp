// The Cohere model and session: hyperparameters, the GGUF load with its two weight rewrites (the
// folded batch norm, the query bias in the position biases), the session and the key/value cache.
#include <cmath>
#include <cstring>

#include "cohere_asr/cohere.h"
#include "cohere_asr/cohere_names.h"
#include "core/backend_select.h"
#include "core/family_load.h"
#include "core/logging.h"
#include "core/mel_frontend_file.h"
#include "core/tensor_load.h"

namespace vocrin::cohere {

// Filled by position, so the entries must follow the field order of vocrin_arch_ops. The seven
// nulls are the five stream operations, the extension check and the last check before a run, none
// of which this family offers. The extern declaration in cohere.h gives this const table external
// linkage; without it the reference in arch_registry.cpp would not link.
const vocrin_arch_ops arch_ops = {
    "cohere_asr", load,    init_context, run,     run_batch, nullptr,
    nullptr,      nullptr, nullptr,      nullptr, nullptr,   nullptr,
};

namespace {

// The family name handed to the shared loaders, which put it in front of their messages.
constexpr const char* kWho = "cohere";

// A required f32 key.
vocrin_status required_f32(const gguf_context* g, const char* k, float* out) {
  // The id is tested first because gguf_find_key returns a negative id for an absent key, and
  // gguf's type and value getters abort on a bad id or a wrong type. A float64 or integer value is
  // refused, not converted.
  const int64_t id = gguf_find_key(g, k);
  if (id < 0 || gguf_get_kv_type(g, id) != GGUF_TYPE_FLOAT32)
    return load_error("%s: required KV \"%s\" missing or wrong type", kWho, k);
  *out = gguf_get_val_f32(g, id);
  return VOCRIN_STATUS_OK;
}

// n & (n - 1) clears the lowest set bit, so a power of two leaves 0: 512 & 511 is 0, while 400 &
// 399 is 384. Zero would pass that test too, hence n > 0.
bool power_of_two(int n) { return n > 0 && (n & (n - 1)) == 0; }

// Checks run in order and the first failure is returned. The positivity tests come before the
// remainders and the mel check that rely on them.
vocrin_status validate(const CohereHParams& hp) {
  const auto& e = hp.enc;
  const auto& d = hp.dec;
  const auto& f = hp.fe;
  if (e.n_layers < 1 || e.d_model < 1 || e.n_heads < 1 || e.d_ff < 1 || e.conv_kernel < 1 ||
      e.subsampling_factor < 1 || e.subsampling_channels < 1)
    return load_error("cohere: encoder hparams must be positive");
  // The test above has already ruled out n_heads of 0, which would make this remainder undefined.
  // With 8 heads a width of 1280 gives 160 per head; with 12 heads the remainder is 8 and the file
  // is refused.
  if (e.d_model % e.n_heads != 0)
    return load_error("cohere: encoder d_model (%d) not divisible by n_heads (%d)", e.d_model, e.n_heads);
  if (d.n_layers < 1 || d.hidden_size < 1 || d.n_heads < 1 || d.inner_size < 1 || d.max_seq_len < 1)
    return load_error("cohere: decoder hparams must be positive");
  if (d.hidden_size % d.n_heads != 0)
    return load_error("cohere: decoder hidden (%d) not divisible by n_heads (%d)", d.hidden_size, d.n_heads);
  if (d.activation != "relu" && d.activation != "silu" && d.activation != "swish")
    return load_error("cohere: unsupported decoder activation \"%s\" (only relu, silu, swish are implemented)",
                      d.activation.c_str());
  if (f.num_mels < 1 || f.sample_rate < 1 || f.n_fft < 1 || f.win_length < 1 || f.hop_length < 1)
    return load_error("cohere: frontend dimensions must be positive");
  if (f.win_length > f.n_fft)
    return load_error("cohere: frontend win_length (%d) > n_fft (%d)", f.win_length, f.n_fft);
  // Written as the negation of the valid case so that a NaN bound is refused: comparisons with NaN
  // are false, and the negation turns that into an error.
  if (!(f.f_min >= 0.0f && f.f_min < f.f_max))
    return load_error("cohere: frontend mel band invalid: f_min=%f f_max=%f", double(f.f_min), double(f.f_max));
  if (f.type != "mel") return load_error("cohere: unsupported frontend type \"%s\" (only \"mel\")", f.type.c_str());
  if (f.window != "hann")
    return load_error("cohere: unsupported frontend window \"%s\" (only \"hann\" is implemented)", f.window.c_str());
  if (f.normalize != "per_feature")
    return load_error("cohere: unsupported frontend normalize \"%s\" (only \"per_feature\" is implemented)",
                      f.normalize.c_str());
  if (!power_of_two(f.n_fft)) return load_error("cohere: frontend n_fft (%d) must be a power of 2", f.n_fft);
  if (f.pad_mode != "reflect" && f.pad_mode != "constant")
    return load_error(
        "cohere: unsupported frontend pad_mode \"%s\" (only \"reflect\" and \"constant\" are implemented)",
        f.pad_mode.c_str());
  // The decoder's per-layer record holds 64 layers.
  if (d.n_layers > kMaxDecoderLayers)
    return load_error("cohere: decoder n_layers (%d) above the %d supported", d.n_layers, kMaxDecoderLayers);
  // Runs on the same aed::mel_config result that load_steps later builds the frontend from, so
  // what is checked here is what gets used.
  return vocrin::check_mel_config("cohere", aed::mel_config(hp));
}

}  // namespace

// Reads the keys, then checks the values by themselves, then against the file. Values go straight
// into *hp, so after a failure it may be partly filled and must not be used. The vocabulary size
// and end token are not set here; load_steps takes them from the tokenizer.
vocrin_status load_hparams(const gguf_context* g, CohereHParams* hp) {
  if (g == nullptr || hp == nullptr) return VOCRIN_STATUS_INVALID_ARGUMENT;
  auto& e = hp->enc;
  auto& d = hp->dec;
  auto& f = hp->fe;
  KeyReader r(g, kWho);
  r.required(key::kEncNLayers, &e.n_layers)
      .required(key::kEncDModel, &e.d_model)
      .required(key::kEncNHeads, &e.n_heads)
      .required(key::kEncDFf, &e.d_ff)
      .required(key::kEncConvKernel, &e.conv_kernel)
      .required(key::kEncSubsamplingFactor, &e.subsampling_factor)
      .required(key::kEncSubsamplingChannels, &e.subsampling_channels)
      .required(key::kEncPosEmbMaxLen, &e.pos_emb_max_len)
      .optional(key::kEncUseBias, true, &e.use_bias)
      .required(key::kDecNLayers, &d.n_layers)
      .required(key::kDecHiddenSize, &d.hidden_size)
      .required(key::kDecNHeads, &d.n_heads)
      .required(key::kDecInnerSize, &d.inner_size)
      .required(key::kDecMaxSeqLen, &d.max_seq_len)
      .required(key::kDecActivation, &d.activation)
      .required(key::kDecoderStartTokenId, &hp->decoder_start_token_id)
      .optional(key::kHeadLogSoftmax, true, &hp->log_softmax)
      .optional(key::kHeadTiedWeights, true, &hp->tied_weights)
      .required(key::kFrontendType, &f.type)
      .required(key::kFrontendNumMels, &f.num_mels)
      .required(key::kFrontendSampleRate, &f.sample_rate)
      .required(key::kFrontendNFft, &f.n_fft)
      .required(key::kFrontendWinLength, &f.win_length)
      .required(key::kFrontendHopLength, &f.hop_length)
      .required(key::kFrontendWindow, &f.window)
      .required(key::kFrontendNormalize, &f.normalize)
      .then([&] { return required_f32(g, key::kFrontendDither, &f.dither); })
      .then([&] { return required_f32(g, key::kFrontendPreEmphasis, &f.pre_emphasis); })
      .then([&] { return required_f32(g, key::kFrontendFMin, &f.f_min); })
      .then([&] { return required_f32(g, key::kFrontendFMax, &f.f_max); })
      .optional(key::kFrontendPadMode, "reflect", &f.pad_mode);
  if (!r.ok()) return r.status();
  if (vocrin_status st = validate(*hp); st != VOCRIN_STATUS_OK) return st;
  // Layer counts at most the file's tensors and widths within the shared bounds, before anything
  // is sized from them.
  const int64_t n_tensors = gguf_get_n_tensors(g);
  // A file with 900 tensors cannot claim 1000 layers, since a layer needs at least one tensor.
  // Head counts need no entry: validate made them divide the widths, so they cannot exceed them.
  const vocrin_status st = check_ranges(kWho, {{key::kEncNLayers, e.n_layers, 1, n_tensors},
                                               {key::kEncDModel, e.d_model, 1, kMaxWidth},
                                               {key::kEncDFf, e.d_ff, 1, kMaxWidth},
                                               {key::kEncSubsamplingChannels, e.subsampling_channels, 1, kMaxWidth},
                                               {key::kEncPosEmbMaxLen, e.pos_emb_max_len, 1, kMaxPositions},
                                               {key::kDecNLayers, d.n_layers, 1, n_tensors},
                                               {key::kDecHiddenSize, d.hidden_size, 1, kMaxWidth},
                                               {key::kDecInnerSize, d.inner_size, 1, kMaxWidth}});
  return st;
}

// Binds in two halves because the vocabulary size is taken from the embedding tensor itself: the
// second half holds the head bias, whose length can be checked once that size is known.
vocrin_status bind_tensors(ggml_context* ctx, const CohereHParams& hp, CohereWeights* w) {
  Widths widths = table_widths(hp);
  vocrin_status st = weight_table(TablePart::before_embedding).bind(ctx, widths, kWho, w);
  if (st != VOCRIN_STATUS_OK) return st;
  ggml_tensor* e = ggml_get_tensor(ctx, tensor::kTokenEmbd);
  if (e == nullptr) return load_error("cohere: missing tensor \"%s\"", tensor::kTokenEmbd);
  // In ggml ne[0] is the contiguous dimension, here the embedding width, and ne[1] counts the
  // rows, one per token.
  if (e->ne[0] != hp.dec.hidden_size)
    return load_error("cohere: dec.embed.token.weight ne[0]=%lld, expected %lld", static_cast<long long>(e->ne[0]),
                      static_cast<long long>(hp.dec.hidden_size));
  // Both fields point at one tensor, so a change to its data affects the input lookup and the
  // output head alike.
  w->token_embd = w->head_w = e;
  widths[width::kVocab] = e->ne[1];
  return weight_table(TablePart::after_embedding).bind(ctx, widths, kWho, w);
}

void fuse_q_bias(CohereModel* m) {
  auto& layers = m->weights.enc_layers;
  if (layers.empty()) return;
  const int64_t d = m->hparams.enc.d_model, h = m->hparams.enc.n_heads;
  // load_hparams already refuses such widths, so this matters for a model whose hparams were set
  // another way. Returning here leaves the weights as they were, with the query bias still
  // separate and still valid. Testing h first keeps the division from seeing 0.
  if (h < 1 || d != h * (d / h)) {
    log_printf(VOCRIN_LOG_ERROR, "cohere: d_model (%lld) != head_dim*n_heads; skipping encoder Q-bias fusion",
               static_cast<long long>(d));
    return;
  }
  const size_t nd = size_t(d);
  // Host copies, reused from layer to layer, because the tensors may live in device memory that
  // cannot be addressed directly.
  std::vector<float> qb(nd), u(nd), v(nd);
  const size_t bytes = size_t(d) * sizeof(float);
  size_t done = 0;
  for (auto& L : layers) {
    // A layer lacking one of the three keeps its weights unchanged, so fused and unfused layers
    // can stand side by side.
    if (L.q_b == nullptr || L.pos_bias_u == nullptr || L.pos_bias_v == nullptr) continue;
    ggml_backend_tensor_get(L.q_b, qb.data(), 0, bytes);
    ggml_backend_tensor_get(L.pos_bias_u, u.data(), 0, bytes);
    ggml_backend_tensor_get(L.pos_bias_v, v.data(), 0, bytes);
    for (size_t i = 0; i < size_t(d); ++i) u[i] += qb[i], v[i] += qb[i];
    ggml_backend_tensor_set(L.pos_bias_u, u.data(), 0, bytes);
    ggml_backend_tensor_set(L.pos_bias_v, v.data(), 0, bytes);
    // Marks the bias as absent; a graph that still added it would count it twice. It also makes a
    // second call skip this layer. Just the pointer is cleared, the tensor is not freed here.
    L.q_b = nullptr;
    ++done;
  }
  m->q_bias_folded = int(done);
  if (done > 0) log_printf(VOCRIN_LOG_INFO, "cohere: fused Q bias into pos_u/pos_v for %zu encoder blocks", done);
}

namespace {

// Order matters: the tokenizer and hyperparameters come before what is sized from them, and the
// weight rewrites come after the tensor data is loaded. A failure returns at once and leaves the
// partly built model to the caller.
vocrin_status load_steps(CohereModel* m, const vocrin::FamilyLoad& f) {
  const gguf_context* g = f.g;
  // Defaults go in before read_file_capabilities, so whatever that call writes wins.
  m->caps.sample_rate = 16000;
  m->caps.translate = 0;
  m->caps.timestamps = VOCRIN_TIMESTAMPS_NONE;
  m->features |= VOCRIN_FEATURE_BIT(VOCRIN_FEATURE_FAMILY_3);
  vocrin_status st = vocrin::read_file_capabilities(g, m);
  if (st == VOCRIN_STATUS_OK) st = m->tok.load(g);
  if (st == VOCRIN_STATUS_OK) st = load_hparams(g, &m->hparams);
  if (st != VOCRIN_STATUS_OK) return st;
  CohereHParams& hp = m->hparams;
  // Derived from the hyperparameters, so it must follow load_hparams, and it replaces any earlier
  // value.
  m->caps.max_audio_ms = max_audio_ms(hp);
  // The count of token strings, not a key of its own.
  hp.vocab = int(m->tok.tokens.size());
  hp.eos = m->tok.eos_id;
  if (hp.eos < 0) return load_error("cohere: GGUF tokenizer has no eos_token_id -- regenerate with an up-to-date converter");

  vocrin::MelFrontendConfig mc = aed::mel_config(hp);
  // One weight per mel band and FFT bin; a real FFT of n_fft points has n_fft / 2 + 1 bins. For
  // 128 bands and n_fft 512 that is 128 * 257 = 32896 values.
  const size_t n_fb = size_t(hp.fe.num_mels) * size_t(hp.fe.n_fft / 2 + 1);
  // Results 0 and 1 both let the load go on. Both reads must precede the emplace below, which
  // builds the frontend from mc.
  if (read_tensor_f32(g, f.path, tensor::kMelFilterbank, n_fb, f.who, &mc.filterbank) > 1)
    return VOCRIN_STATUS_GGUF_LOAD_ERROR;
  if (read_tensor_f32(g, f.path, tensor::kWindow, size_t(hp.fe.win_length), f.who, &mc.window_values) > 1)
    return VOCRIN_STATUS_GGUF_LOAD_ERROR;
  m->mel_frontend.emplace(mc);

  // The callback fills the pointers in m->weights that the rewrites below work on.
  st = vocrin::load_weights(m, f, &m->held, [&](ggml_context* ctx) { return bind_tensors(ctx, hp, &m->weights); });
  if (st != VOCRIN_STATUS_OK) return st;
  // Any failure here is reported as out of memory, whatever status the call gave.
  if (aed::fuse_batch_norm(m->placement, hp.enc.d_model, &m->weights, &m->derived) != VOCRIN_STATUS_OK)
    return VOCRIN_STATUS_OUT_OF_MEMORY;
  fuse_q_bias(m);
  if ((st = aed::promote_pointwise(m->placement, kWho, &m->weights, &m->derived)) != VOCRIN_STATUS_OK) return st;
  // Comes last so that it works on the weights as the rewrites left them.
  aed::pack_at_load(&m->weights, hp, m->backend_name.c_str());
  return VOCRIN_STATUS_OK;
}

}  // namespace

vocrin_status load(vocrin::LoadContext* lc, const vocrin_model_load_params* params, vocrin_model** out) {
  return vocrin::load_family<CohereModel>(lc, params, out, arch_ops,
                                          [](CohereModel& m, const vocrin::FamilyLoad& f) { return load_steps(&m, f); });
}

// The callback reads s.model, so the shared initialiser must have set it by then. Null params
// leave n_ctx at 0. Flash attention is turned off for the encoder when Metal is the primary
// backend, while the decoder uses it everywhere.
vocrin_status init_context(vocrin_model* model, const vocrin_session_params* params, vocrin_session** out) {
  return vocrin::init_family_session<CohereSession>(model, params, out, arch_ops, [&](CohereSession& s) {
    s.n_ctx = params != nullptr ? params->n_ctx : 0;
    s.kv.n_batch = 1;
    s.encoder_use_flash = s.model->placement.primary_kind != vocrin::kBackendMetal;
    s.decoder_use_flash = true;
  });
}

bool kv_init(KvCache* c, ggml_backend_t backend, int n_ctx, int T_enc, int H, int n_layers, int type) {
  return aed::kv_init(c, kWho, backend, n_ctx, T_enc, H, n_layers, 1, type);
}

}  // namespace vocrin::cohere
