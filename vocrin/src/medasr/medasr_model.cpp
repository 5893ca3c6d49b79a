// The MedASR model: GGUF keys and their checks, the weights, the batch-norm fold and the front end.
#include <ggml-backend.h>

#include <cmath>
#include <string>
#include <vector>

#include "core/graph/blocks/host_weights.h"
#include "core/family_load.h"
#include "core/graph/blocks/conv.h"
#include "core/graph/blocks/linear.h"
#include "core/graph/compute.h"
#include "core/logging.h"
#include "core/mel_frontend_file.h"
#include "medasr/medasr.h"
#include "medasr/medasr_names.h"

namespace vocrin::medasr {

// Loads a GGUF file into a MedAsrModel and creates the sessions that run it. load_steps fixes the
// order: capabilities, tokenizer and hyperparameters, then the checks against the file, then the
// weights, and last the batch-norm fold, the front end and the packing. The order matters, because
// the checks bound the sizes that later steps allocate and index by, while the fold and the front
// end read tensors that must already be loaded. The first failing step ends the load with its
// status. The time and length helpers work from the hyperparameters alone, and encoder_length has
// to agree with the convolutions of the encoder graph.
const vocrin_arch_ops arch_ops = {
    "medasr", load,    init_context, run,     run_batch, nullptr,
    nullptr,  nullptr, nullptr,      nullptr, nullptr,   nullptr,
};

namespace {

constexpr const char* kWho = "medasr";

// Called from the middle of read_hparams, so it may use only the fields read before that point.
vocrin_status check_shape(const Hparams& hp) {
  // The head count is tested first, so the remainder never divides by zero. Attention splits the
  // width into equal heads and relies on this.
  if (hp.n_heads < 1 || hp.hidden % hp.n_heads != 0)
    return load_error("medasr: invariant hidden %% n_heads != 0 (hidden=%d, n_heads=%d)", hp.hidden, hp.n_heads);
  // The encoder graph has exactly two convolution weights, and encoder_length applies its formula
  // twice, so another layer count would fit neither.
  if (hp.sub_n_layers != 2 || hp.sub_stride != 2)
    return load_error(
        "medasr: unsupported subsampling shape (n_layers=%d, stride=%d) — only 2 stride-2 convs implemented",
        hp.sub_n_layers, hp.sub_stride);
  if (hp.rope_type != "default")
    return load_error("medasr: unsupported rope_type=%s (expected default)", hp.rope_type.c_str());
  return VOCRIN_STATUS_OK;
}

// Bounds before anything is allocated: the first dense layer takes the front end's bands, the
// sizes fit the file and the kernels, the blank is a class.
vocrin_status check_against_file(const gguf_context* g, const Hparams& hp) {
  if (hp.num_mel_bins != hp.num_mels)
    return load_error("medasr: %s=%d differs from %s=%d", key::kNumMelBins, hp.num_mel_bins, key::kFrontendNumMels,
                      hp.num_mels);
  // A block needs tensors of its own, so a layer count above the number of tensors in the file
  // cannot be real and is refused before anything is sized by it.
  const int64_t n_tensors = gguf_get_n_tensors(g);
  // An entry is the key, its value and the lowest and highest value allowed. Some limits depend on
  // other fields: the window may not exceed n_fft, and a vocabulary of 512 allows blank ids 0 to
  // 511.
  vocrin_status st = check_ranges(kWho, {{key::kNLayers, hp.n_layers, 1, n_tensors},
                                         {key::kHidden, hp.hidden, 1, kMaxWidth},
                                         {key::kIntermediate, hp.intermediate, 1, kMaxWidth},
                                         {key::kConvKernel, hp.conv_kernel, 1, 1024},
                                         {key::kSubKernel, hp.sub_kernel, 1, 1024},
                                         {key::kSubChannels, hp.sub_channels, 1, kMaxWidth},
                                         {key::kMaxPosEmb, hp.max_pos_emb, 1, int64_t(1) << 24},
                                         {key::kVocabSize, hp.vocab_size, 1, int64_t(1) << 24},
                                         {key::kBlankId, hp.blank_id, 0, hp.vocab_size - 1},
                                         {key::kFrontendNumMels, hp.num_mels, 1, 1024},
                                         {key::kFrontendSampleRate, hp.sample_rate, 1, 1 << 20},
                                         {key::kFrontendNFft, hp.n_fft, 1, 1 << 16},
                                         {key::kFrontendWinLength, hp.win_length, 1, hp.n_fft},
                                         {key::kFrontendHopLength, hp.hop_length, 1, 1 << 16}});
  if (st != VOCRIN_STATUS_OK) return st;
  // Written as a negation so that NaN is refused too; a plain test for <= 0 would let it through.
  if (!(hp.rope_theta > 0.0f))
    return load_error("medasr: %s=%g must be above 0", key::kRopeTheta, static_cast<double>(hp.rope_theta));
  // The expected widths derive from the hyperparameters, so this follows the range checks.
  return check_file_tensors(g, weight_table().list(table_widths(hp)), kWho);
}

using vocrin::graph::host_values;

// With a fixed mean and variance, batch norm is one multiplication and one addition per channel,
// so the four tensors of a block reduce to a scale and a shift vector of hidden values. They stay
// on the host and are fed to the encoder graph as inputs.
vocrin_status fuse_batch_norm(MedAsrModel* m) {
  const Hparams& hp = m->hparams;
  Tensors& t = m->weights;
  if (hp.n_layers < 1 || hp.hidden < 1) return VOCRIN_STATUS_INVALID_ARGUMENT;
  // The loop below indexes blocks by n_layers, so the two counts must match.
  if (t.blocks.size() != size_t(hp.n_layers))
    return load_error("medasr fuse_batch_norm: raw BN catalog size %zu != n_layers %d", t.blocks.size(), hp.n_layers);
  // Sized before the loop because the fold writes through raw pointers and cannot grow the
  // vectors.
  t.bn_scale.assign(size_t(hp.n_layers), std::vector<float>(size_t(hp.hidden), 0.0f));
  t.bn_shift = t.bn_scale;
  for (int i = 0; i < hp.n_layers; ++i) {
    const BlockTensors& b = t.blocks[size_t(i)];
    if (b.bn_w == nullptr || b.bn_b == nullptr || b.bn_mean == nullptr || b.bn_var == nullptr)
      return load_error("medasr fuse_batch_norm: missing raw BN tensor at layer %d", i);
    // Named host copies, so the pointers passed to the fold stay valid during the call.
    const auto w = host_values(b.bn_w), bias = host_values(b.bn_b), mean = host_values(b.bn_mean),
               var = host_values(b.bn_var);
    vocrin::fold_batch_norm(w.data(), bias.data(), mean.data(), var.data(), hp.hidden, t.bn_scale[size_t(i)].data(),
                    t.bn_shift[size_t(i)].data());
  }
  return VOCRIN_STATUS_OK;
}

// Needs the loaded weights: the window samples and the mel filterbank come from the file and are
// not computed here.
vocrin_status build_frontend(MedAsrModel* m) {
  const Hparams& hp = m->hparams;
  vocrin::MelFrontendConfig c;
  c.sample_rate = hp.sample_rate;
  c.num_mels = hp.num_mels;
  c.n_fft = hp.n_fft;
  c.win_length = hp.win_length;
  c.hop_length = hp.hop_length;
  c.pre_emphasis = 0.0f;
  c.f_min = hp.mel_lower_hz;
  c.f_max = hp.mel_upper_hz;
  c.pad_mode = "none";
  c.window = "hann_symmetric";
  c.normalize = "none";
  c.log_floor = hp.log_clamp_min;
  c.window_values = host_values(m->weights.window);
  // Stored as n_bins rows of num_mels; the front end takes num_mels rows of n_bins.
  const std::vector<float> fb = host_values(m->weights.mel_filterbank);
  // The bins of a real FFT, both ends included: n_fft = 512 gives 257.
  const int bins = hp.n_fft / 2 + 1;
  // The loop transposes: with 128 bands and 257 bins, bin 3 of band 2 moves from fb[3 * 128 + 2] =
  // fb[386] to filterbank[2 * 257 + 3] = filterbank[517].
  c.filterbank.assign(fb.size(), 0.0f);
  for (int k = 0; k < bins; ++k)
    for (int b = 0; b < hp.num_mels; ++b)
      c.filterbank[size_t(b) * size_t(bins) + size_t(k)] = fb[size_t(k) * size_t(hp.num_mels) + size_t(b)];
  c.ceil_frame_count = false;
  // The sizes and the file's filterbank and window, checked before the first run needs them.
  if (vocrin_status st = vocrin::check_mel_config(kWho, c); st != VOCRIN_STATUS_OK) return st;
  // Reached only with a config that passed the check, so on an error the model's frontend stays
  // empty.
  m->frontend.emplace(c);
  return VOCRIN_STATUS_OK;
}

// The pointwise convolutions and the CTC projection as matrices, then the encoder graph of one
// utterance built and dropped: its products' weights are packed now, not by the first run.
void pack_at_load(MedAsrModel* m) {
  // Must come before the graph below is built, so that the graph already sees the flattened
  // matrices.
  for (BlockTensors& b : m->weights.blocks) {
    vocrin::graph::flatten_pointwise(b.conv_pw1);
    vocrin::graph::flatten_pointwise(b.conv_pw2);
  }
  vocrin::graph::flatten_pointwise(m->weights.ctc_w);
  const Hparams& hp = m->hparams;
  // Looks for an input long enough to give 32 encoder frames. A kernel of 5 gives 61 at T = 256
  // and stops at once; a kernel of 100 gives 0 there and 54 at T = 512. The upper bound keeps the
  // search finite.
  int T = 256;
  while (encoder_length(hp, T) < 32 && T < 65536) T *= 2;
  vocrin::graph::pack_weights_at_load(size_t(8) << 20, [&](ggml_context* ctx) {
    EncoderGraph eg;
    // A batch of one without masks, so the build takes the single-utterance branches. Nothing is
    // computed, and the function returns no status, so a failed build here does not stop the load.
    build_encoder_graph(&eg, ctx, m->weights, hp, T, m->backend_name.c_str(), 1, false, false, {});
  });
}

vocrin_status load_steps(MedAsrModel* m, const vocrin::FamilyLoad& f) {
  // These values are set before read_file_capabilities, which is handed the same model.
  m->caps.sample_rate = 16000;
  m->caps.timestamps = VOCRIN_TIMESTAMPS_TOKEN;
  m->caps.translate = 0;
  m->caps.streaming = 0;
  m->caps.lang_detect = 0;
  m->set_languages({});
  m->features |= VOCRIN_FEATURE_BIT(VOCRIN_FEATURE_FAMILY_3);
  vocrin_status st = vocrin::read_file_capabilities(f.g, m);
  if (st == VOCRIN_STATUS_OK) st = m->tok.load(f.g);
  if (st == VOCRIN_STATUS_OK) st = read_hparams(f.g, &m->hparams);
  if (st != VOCRIN_STATUS_OK) return st;
  // Runs before the range checks, which is why frame_ms and max_audio_ms test their own divisors
  // and return 0 for unusable values.
  m->caps.max_audio_ms = max_audio_ms(m->hparams);
  // Set again after the file's capabilities were read, so the file cannot switch them on.
  m->caps.streaming = 0;
  m->caps.translate = 0;
  if ((st = check_against_file(f.g, m->hparams)) != VOCRIN_STATUS_OK) return st;
  if ((st = check_token_list(kWho, key::kVocabSize, m->hparams.vocab_size, m->tok)) != VOCRIN_STATUS_OK) return st;
  // Tensors are bound by widths from hyperparameters that have passed the checks by now.
  st = vocrin::load_weights(m, f, &m->held, [&](ggml_context* ctx) {
    return weight_table().bind(ctx, table_widths(m->hparams), kWho, &m->weights);
  });
  // Each step runs only if the one before it succeeded, and packing comes last, as it changes
  // weight tensors and builds the encoder graph from them.
  if (st == VOCRIN_STATUS_OK) st = fuse_batch_norm(m);
  if (st == VOCRIN_STATUS_OK) st = build_frontend(m);
  if (st == VOCRIN_STATUS_OK) pack_at_load(m);
  return st;
}

}  // namespace

// A hop of 160 samples and two stride-2 layers at 16000 Hz give 160 * 4 * 1000 / 16000 = 40 ms.
// The division drops any fraction. Without subsampling values a stride of 4 is assumed.
int64_t frame_ms(const Hparams& hp) {
  if (hp.hop_length <= 0 || hp.sample_rate <= 0) return 0;
  int64_t stride = 4;
  if (hp.sub_stride > 0 && hp.sub_n_layers > 0) {
    stride = 1;
    for (int i = 0; i < hp.sub_n_layers; ++i) stride *= hp.sub_stride;
  }
  return int64_t(hp.hop_length) * stride * 1000 / hp.sample_rate;
}

// One position per encoder frame: 40 ms and 10000 positions give 400000 ms. The result is 0 when
// either factor is unknown.
int64_t max_audio_ms(const Hparams& hp) {
  const int64_t f = frame_ms(hp);
  return f > 0 && hp.max_pos_emb > 0 ? f * hp.max_pos_emb : 0;
}

// The unpadded convolution length, applied twice: with a kernel of 5 and a stride of 2, 100 frames
// give 48 and then 22. An input shorter than the kernel gives 0, and that 0 passes through the
// second step.
int encoder_length(const Hparams& hp, int F) {
  auto g = [&](int L) { return L < hp.sub_kernel ? 0 : (L - hp.sub_kernel) / hp.sub_stride + 1; };
  return g(g(F));
}

vocrin_status read_hparams(const gguf_context* g, Hparams* hp) {
  if (g == nullptr || hp == nullptr) return VOCRIN_STATUS_INVALID_ARGUMENT;
  KeyReader r(g, kWho);
  // check_shape sits inside the chain as a lambda, so it runs when its turn comes, after the head,
  // width and subsampling fields are filled and before the vocabulary and front-end keys are read.
  r.required(key::kNLayers, &hp->n_layers)
      .required(key::kHidden, &hp->hidden)
      .required(key::kNHeads, &hp->n_heads)
      .required(key::kNKvHeads, &hp->n_kv_heads)
      .required(key::kHeadDim, &hp->head_dim)
      .required(key::kIntermediate, &hp->intermediate)
      .required(key::kHiddenAct, &hp->hidden_act)
      .required(key::kConvKernel, &hp->conv_kernel)
      .required(key::kConvResidualW0, &hp->conv_residual_w0)
      .required(key::kConvResidualW1, &hp->conv_residual_w1)
      .required(key::kFfResidualW0, &hp->ff_residual_w0)
      .required(key::kFfResidualW1, &hp->ff_residual_w1)
      .required(key::kLayerNormEps, &hp->layer_norm_eps)
      .required(key::kMaxPosEmb, &hp->max_pos_emb)
      .required(key::kBatchNormMomentum, &hp->batch_norm_momentum)
      .required(key::kRopeTheta, &hp->rope_theta)
      .required(key::kRopeType, &hp->rope_type)
      .required(key::kNumMelBins, &hp->num_mel_bins)
      .required(key::kSubKernel, &hp->sub_kernel)
      .required(key::kSubStride, &hp->sub_stride)
      .required(key::kSubChannels, &hp->sub_channels)
      .required(key::kSubNLayers, &hp->sub_n_layers)
      .then([&] { return check_shape(*hp); })
      .required(key::kVocabSize, &hp->vocab_size)
      .required(key::kBlankId, &hp->blank_id)
      .required(key::kFrontendType, &hp->frontend_type)
      .required(key::kFrontendSampleRate, &hp->sample_rate)
      .required(key::kFrontendNumMels, &hp->num_mels)
      .required(key::kFrontendNFft, &hp->n_fft)
      .required(key::kFrontendWinLength, &hp->win_length)
      .required(key::kFrontendHopLength, &hp->hop_length)
      .required(key::kFrontendWindow, &hp->window)
      .required(key::kFrontendNormalize, &hp->normalize)
      .required(key::kFrontendPadMode, &hp->pad_mode)
      .required(key::kFrontendMelNorm, &hp->mel_norm)
      .required(key::kFrontendLogClampMin, &hp->log_clamp_min)
      .required(key::kFrontendMelLowerHz, &hp->mel_lower_hz)
      .required(key::kFrontendMelUpperHz, &hp->mel_upper_hz);
  return r.status();
}

vocrin_status load(vocrin::LoadContext* lc, const vocrin_model_load_params* params, vocrin_model** out) {
  // load_family deals with the model object and the file; the lambda only adapts its reference to
  // the pointer that load_steps takes.
  return vocrin::load_family<MedAsrModel>(lc, params, out, arch_ops,
                                          [](MedAsrModel& m, const vocrin::FamilyLoad& f) { return load_steps(&m, f); });
}

vocrin_status init_context(vocrin_model* model, const vocrin_session_params* params, vocrin_session** out) {
  return vocrin::init_family_session<MedAsrSession>(model, params, out, arch_ops, [&](MedAsrSession& s) {
    // n_ctx is read only if the caller's struct_size says the struct is at least 20 bytes, so a
    // shorter struct is not read past its end. A null params or a short struct gives 0.
    s.n_ctx = params != nullptr && params->struct_size >= 20 ? params->n_ctx : 0;
    s.encoder_use_flash = true;
  });
}

}  // namespace vocrin::medasr
