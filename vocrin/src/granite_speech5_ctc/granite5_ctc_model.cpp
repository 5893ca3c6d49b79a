// The Granite 5 CTC model: GGUF keys and their checks, the weights, the batch norm folded into a
// per-channel scale and shift at load, and the mel front end with the file's window and filterbank.
#include <ggml-alloc.h>
#include <ggml-backend.h>

#include <algorithm>
#include <string>
#include <vector>

#include "core/graph/blocks/host_weights.h"
#include "core/family_load.h"
#include "core/graph/blocks/conv.h"
#include "core/graph/compute.h"
#include "core/logging.h"
#include "core/mel_frontend_file.h"
#include "granite_speech5_ctc/granite5_ctc.h"
#include "granite_speech5_ctc/granite5_ctc_names.h"

namespace vocrin::granite5_ctc {

// The entries are positional and must follow the field order of vocrin_arch_ops; a null entry is
// an operation this family does not provide.
const vocrin_arch_ops arch_ops = {
    "granite_speech5_ctc", load,    init_context, run,     run_batch, nullptr,
    nullptr,               nullptr, nullptr,      nullptr, nullptr,   nullptr,
};

namespace {

constexpr const char* kWho = "granite5_ctc";
constexpr const char* kDefaultVariant = "granite-speech-5.0-470m-turboctc";

// Fills the list of blocks that halve the sequence. n_layers must already be read, because each
// entry is checked against it: with 16 layers, 15 passes and 16 is refused.
vocrin_status read_subsample_layers(const gguf_context* g, HParams* hp) {
  hp->subsample_layers.clear();
  switch (gguf_get_i32_array(g, key::kSubsampleLayers, &hp->subsample_layers)) {
    // This result leaves the list empty, which means that no block subsamples; it is not an error.
    case 0: hp->subsample_layers.clear(); break;
    case 1: break;
    default:
      hp->subsample_layers.clear();
      return load_error("granite5_ctc: stt.granite5_ctc.encoder.subsample_layers has wrong type");
  }
  // Both the binary search in subsamples and the use of back() as the last subsampling block in
  // build_encoder_graph need ascending order.
  std::sort(hp->subsample_layers.begin(), hp->subsample_layers.end());
  for (int32_t e : hp->subsample_layers)
    if (e < 0 || e >= hp->n_layers)
      return load_error("granite5_ctc: subsample_layers entry %d out of range [0, %d)", e, hp->n_layers);
  return VOCRIN_STATUS_OK;
}

// Accepts only the front end settings this implementation handles, and checks the values that
// depend on each other. An unsupported setting fails the load with a message instead of yielding
// wrong features.
vocrin_status validate(const HParams& hp) {
  if (hp.normalize != "per_utterance")
    return load_error("granite5_ctc: unsupported frontend normalize \"%s\" (only \"per_utterance\")",
                      hp.normalize.c_str());
  if (hp.window != "hann_periodic")
    return load_error("granite5_ctc: unsupported frontend window \"%s\" (only \"hann_periodic\")", hp.window.c_str());
  if (hp.mel_norm != "htk")
    return load_error("granite5_ctc: unsupported frontend mel_norm \"%s\" (only \"htk\")", hp.mel_norm.c_str());
  if (hp.stack_factor != 2)
    return load_error("granite5_ctc: unsupported frontend stack_factor %d (only 2)", hp.stack_factor);
  if (hp.delta_win_length != 3)
    return load_error(
        "granite5_ctc: unsupported frontend delta_win_length %d (only 3; the host delta kernel is the win_length=3 "
        "special case)",
        hp.delta_win_length);
  // Deltas double the mel channels and stacking two frames doubles them again: 80 mels with deltas
  // give 80 x 2 x 2 = 320, which must equal input_dim. The 64-bit product cannot overflow, as
  // num_mels has not been range-checked yet.
  const int per = hp.deltas ? 2 : 1;
  const int64_t features = int64_t(hp.num_mels) * per * 2;
  if (features != hp.input_dim)
    return load_error("granite5_ctc: frontend produces %lld features (%d mel x %d delta x %d stack) but "
                      "encoder.input_dim is %d",
                      static_cast<long long>(features), hp.num_mels, per, 2, hp.input_dim);
  // conv_module pads (K - 1) / 2 on each side. An even kernel of 16 would get 7 + 7 and lose one
  // frame at stride 1, so the residual sum would no longer fit.
  if (hp.conv_kernel_size % 2 == 0)
    return load_error("granite5_ctc: conv_kernel_size %d is even; SAME padding requires an odd kernel",
                      hp.conv_kernel_size);
  // build_encoder_graph divides by context_size to count attention blocks.
  if (hp.context_size < 1) return load_error("granite5_ctc: context_size must be positive, got %d", hp.context_size);
  // Both ends are allowed: 0 means no injection, and n_layers injects after the last block.
  if (hp.self_cond_layer < 0 || hp.self_cond_layer > hp.n_layers)
    return load_error("granite5_ctc: self_cond_layer %d out of range [0, %d]", hp.self_cond_layer, hp.n_layers);
  return VOCRIN_STATUS_OK;
}

// Bounds before anything is allocated; the blocks' position rows stay inside the table of
// 2 x max_pos_emb + 1 rows.
vocrin_status check_against_file(const gguf_context* g, const HParams& hp, const Tokenizer& tok) {
  const int64_t n_tensors = gguf_get_n_tensors(g);
  // Some limits come from other values: a layer count above the number of tensors cannot be real,
  // the window must fit in the FFT, and the blank must be one of the output classes. With
  // context_size 200, max_pos_emb must be at least 199, which gives the table 2 x 199 + 1 = 399
  // rows, exactly the 2 x 200 - 1 that a block uses.
  vocrin_status st = check_ranges(kWho, {{key::kNLayers, hp.n_layers, 0, n_tensors},
                                         {key::kHidden, hp.hidden, 1, kMaxWidth},
                                         {key::kNHeads, hp.n_heads, 1, 1024},
                                         {key::kHeadDim, hp.head_dim, 1, kMaxWidth},
                                         {key::kIntermediate, hp.intermediate, 1, kMaxWidth},
                                         {key::kOutputDim, hp.output_dim, 1, int64_t(1) << 24},
                                         {key::kConvKernelSize, hp.conv_kernel_size, 1, 1023},
                                         {key::kConvExpansion, hp.conv_expansion, 1, 64},
                                         {key::kContextSize, hp.context_size, 1, 1 << 14},
                                         {key::kMaxPosEmb, hp.max_pos_emb, hp.context_size - 1, 1 << 20},
                                         {key::kBlankId, hp.blank_id, 0, hp.output_dim - 1},
                                         {key::kFrontendNumMels, hp.num_mels, 1, 1024},
                                         {key::kFrontendSampleRate, hp.sample_rate, 1, 1 << 20},
                                         {key::kFrontendNFft, hp.n_fft, 1, 1 << 16},
                                         {key::kFrontendWinLength, hp.win_length, 1, hp.n_fft},
                                         {key::kFrontendHopLength, hp.hop_length, 1, 1 << 16}});
  if (st != VOCRIN_STATUS_OK) return st;
  // Each factor can be in range while the product is not, so the products are tested separately.
  // The factors are bounded by now, and the 64-bit arithmetic cannot overflow.
  if (int64_t(hp.hidden) * hp.conv_expansion > kMaxWidth || int64_t(hp.n_heads) * hp.head_dim > kMaxWidth)
    return load_error("granite5_ctc: hidden x conv_expansion or n_heads x head_dim is above %lld",
                      static_cast<long long>(kMaxWidth));
  // The blank is one of the classes; every other class is a token.
  if ((st = check_token_list(kWho, key::kOutputDim, hp.output_dim - 1, tok)) != VOCRIN_STATUS_OK) return st;
  // The expected shapes are computed from the hyperparameters, so this comes after the range
  // checks have bounded them.
  return check_file_tensors(g, weight_table().list(table_widths(hp)), kWho);
}

// At inference a batch norm is linear per channel: scale = w / sqrt(var + eps) and shift = b -
// mean x scale. Leaving eps aside, w = 2, b = 1, mean = 3 and var = 4 give scale 1 and shift -2.
// The channel count is the expanded width E that the depthwise convolution runs at. The model owns
// the resulting context and buffer.
vocrin_status fuse_batch_norm(Granite5CtcModel* m) {
  Weights& w = m->weights;
  const int64_t C = int64_t(m->hparams.hidden) * m->hparams.conv_expansion;
  return vocrin::graph::fold_batch_norms(vocrin::graph::batch_norms(w.blocks), C, m->placement.backends.back(), {},
                                         &m->fusion_ctx, &m->fusion_buffer, kWho);
}

// Needs the weights already loaded, since the filterbank and window values are read from their
// tensors.
vocrin_status build_frontend(Granite5CtcModel* m) {
  const HParams& hp = m->hparams;
  vocrin::MelFrontendConfig c;
  c.sample_rate = hp.sample_rate;
  c.num_mels = hp.num_mels;
  c.n_fft = hp.n_fft;
  c.win_length = hp.win_length;
  c.hop_length = hp.hop_length;
  c.pre_emphasis = 0.0f;
  c.f_min = 0.0f;
  // The upper band edge is half the sample rate, for example 8000 Hz at 16000 Hz.
  c.f_max = float(hp.sample_rate) / 2.0f;
  c.pad_mode = hp.pad_mode;
  c.window = hp.window;
  c.normalize = hp.normalize;
  c.filterbank = vocrin::graph::host_values(m->weights.mel_filterbank);  // num_mels rows of n_bins
  c.window_values = vocrin::graph::host_values(m->weights.window);
  // The sizes and the file's filterbank and window, checked before the first run needs them.
  if (vocrin_status st = vocrin::check_mel_config(kWho, c); st != VOCRIN_STATUS_OK) return st;
  // The front end is created only from a configuration that passed the check; on failure the
  // optional stays empty.
  m->frontend.emplace(c);
  return VOCRIN_STATUS_OK;
}

// The encoder graph of one utterance long enough for every level, built and dropped: its
// products' weights are packed now, not by the first run.
void pack_at_load(const Granite5CtcModel& m) {
  const HParams& hp = m.hparams;
  // The length doubles for each subsampling block, so 32 frames remain after the last: two such
  // blocks give 128, then 64, then 32. The shift is capped at 6, which limits this length to 2048
  // frames. Taking at least context_size frames below also fills one whole attention block.
  const int32_t T = 32 << std::min<size_t>(hp.subsample_layers.size(), 6);
  vocrin::graph::pack_weights_at_load(size_t(16) << 20, [&](ggml_context* ctx) {
    EncoderGraph eg;
    build_encoder_graph(&eg, ctx, m.weights, hp, std::max(T, hp.context_size), {});
  });
}

// The steps depend on their order: the tokenizer and hyperparameters are read before the file is
// checked against them, and the file is checked before weights are loaded. The first failing step
// ends the load with its status.
vocrin_status load_steps(Granite5CtcModel* m, const vocrin::FamilyLoad& f) {
  m->variant = f.file.variant.empty() ? kDefaultVariant : f.file.variant;
  m->caps.sample_rate = 16000;
  m->caps.translate = 0;
  m->caps.streaming = 0;
  m->caps.lang_detect = 0;
  m->caps.timestamps = VOCRIN_TIMESTAMPS_NONE;
  m->features |= VOCRIN_FEATURE_BIT(VOCRIN_FEATURE_FAMILY_3);
  vocrin_status st = vocrin::read_file_capabilities(f.g, m);
  if (st == VOCRIN_STATUS_OK) st = m->tok.load(f.g);
  if (st == VOCRIN_STATUS_OK) st = read_hparams(f.g, &m->hparams);
  if (st != VOCRIN_STATUS_OK) return st;
  if ((st = check_against_file(f.g, m->hparams, m->tok)) != VOCRIN_STATUS_OK) return st;
  st = vocrin::load_weights(m, f, &m->held, [&](ggml_context* ctx) {
    return weight_table().bind(ctx, table_widths(m->hparams), kWho, &m->weights);
  });
  // Folding needs the bound batch norm tensors, and pack_at_load builds a graph that uses the
  // folded scale and shift, so it has to come between the two.
  if (st == VOCRIN_STATUS_OK) st = fuse_batch_norm(m);
  if (st == VOCRIN_STATUS_OK) st = build_frontend(m);
  if (st == VOCRIN_STATUS_OK) pack_at_load(*m);
  return st;
}

}  // namespace

// Both pointers start null, so a model whose load failed before the folding is destroyed without
// freeing anything here.
Granite5CtcModel::~Granite5CtcModel() {
  if (fusion_buffer != nullptr) ggml_backend_buffer_free(fusion_buffer);
  if (fusion_ctx != nullptr) ggml_free(fusion_ctx);
}

// Reads the keys in one chain whose order matters: n_layers comes before the subsampling list that
// is checked against it, and validate comes last because it compares values from the whole chain.
// Absent optional keys take the defaults given here; a missing mel_norm becomes "htk", the one
// value validate accepts.
vocrin_status read_hparams(const gguf_context* g, HParams* hp) {
  if (g == nullptr || hp == nullptr) return VOCRIN_STATUS_INVALID_ARGUMENT;
  KeyReader r(g, kWho);
  r.optional(key::kVariant, "", &hp->variant)
      .required(key::kNLayers, &hp->n_layers)
      .required(key::kHidden, &hp->hidden)
      .required(key::kNHeads, &hp->n_heads)
      .required(key::kHeadDim, &hp->head_dim)
      .required(key::kIntermediate, &hp->intermediate)
      .required(key::kInputDim, &hp->input_dim)
      .required(key::kOutputDim, &hp->output_dim)
      .required(key::kConvKernelSize, &hp->conv_kernel_size)
      .required(key::kConvExpansion, &hp->conv_expansion)
      .required(key::kContextSize, &hp->context_size)
      .required(key::kMaxPosEmb, &hp->max_pos_emb)
      .required(key::kSelfCondLayer, &hp->self_cond_layer)
      .then([&] { return read_subsample_layers(g, hp); })
      .required(key::kBlankId, &hp->blank_id)
      .required(key::kFrontendType, &hp->frontend_type)
      .required(key::kFrontendSampleRate, &hp->sample_rate)
      .required(key::kFrontendNumMels, &hp->num_mels)
      .required(key::kFrontendNFft, &hp->n_fft)
      .required(key::kFrontendWinLength, &hp->win_length)
      .required(key::kFrontendHopLength, &hp->hop_length)
      .required(key::kFrontendDeltaWinLength, &hp->delta_win_length)
      .required(key::kFrontendStackFactor, &hp->stack_factor)
      .required(key::kFrontendWindow, &hp->window)
      .required(key::kFrontendNormalize, &hp->normalize)
      .optional(key::kFrontendPadMode, "reflect", &hp->pad_mode)
      .optional(key::kFrontendMelNorm, "htk", &hp->mel_norm)
      .required(key::kFrontendDither, &hp->dither)
      .required(key::kFrontendLogmelFloorDb, &hp->logmel_floor_db)
      .optional(key::kFrontendDeltas, true, &hp->deltas)
      .then([&] { return validate(*hp); });
  return r.status();
}

// load_family gets the model type and the operations table, while the work specific to this family
// is handed over as the load_steps callback.
vocrin_status load(vocrin::LoadContext* lc, const vocrin_model_load_params* params, vocrin_model** out) {
  return vocrin::load_family<Granite5CtcModel>(
      lc, params, out, arch_ops, [](Granite5CtcModel& m, const vocrin::FamilyLoad& f) { return load_steps(&m, f); });
}

// The callback is empty because the session needs no setup of its own: its flash flags start false
// and its vectors empty.
vocrin_status init_context(vocrin_model* model, const vocrin_session_params* params, vocrin_session** out) {
  return vocrin::init_family_session<Granite5CtcSession>(model, params, out, arch_ops, [](Granite5CtcSession&) {});
}

}  // namespace vocrin::granite5_ctc
