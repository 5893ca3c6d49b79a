// The Parakeet model: GGUF load (keys, tensors, batch-norm fold, pointwise promotion, host
// decoder), capabilities and session creation.
#include <cmath>

#include "core/backend_select.h"
#include "core/batched_decode.h"
#include "core/family_load.h"
#include "core/graph/blocks/host_weights.h"
#include "core/graph/blocks/linear.h"
#include "core/graph/compute.h"
#include "core/logging.h"
#include "core/model_loader.h"
#include "core/tensor_load.h"
#include "parakeet/parakeet_family.h"
#include "parakeet/parakeet_names.h"
#include "sortformer/sortformer.h"

namespace vocrin::parakeet {

// Filled by position, so the order must match the fields of vocrin_arch_ops. load and init_context
// hand this same table to the shared helpers.
const vocrin_arch_ops arch_ops = {
    "parakeet",  load,        init_context,    run,          run_batch,    stream_prepare,
    stream_begin, stream_feed, stream_finalize, stream_reset, ext_validate, nullptr,
};

namespace {

constexpr const char* kWho = "parakeet";
constexpr const char* kDefaultVariant = "tdt-0.6b-v2";

// Both keys are optional: the flag falls back to false and the prefix to "sortformer.". The prefix
// is read only after the flag was read without error.
vocrin_status check_diarizer_keys(const gguf_context* g, bool* embedded, std::string* prefix) {
  vocrin_status st = gguf_optional_bool(g, key::kDiarizerEmbedded, kWho, false, embedded);
  if (st == VOCRIN_STATUS_OK) st = gguf_optional_string(g, key::kDiarizerTensorPrefix, kWho, "sortformer.", prefix);
  return st;
}

// The diarizer's own front end: its settings, padded and windowed as the transcriber's, over 0 to
// 8000 Hz, with ceil(samples / hop) frames.
vocrin::MelFrontendConfig diarizer_mel_config(const vocrin::sortformer::SortformerModel& d) {
  vocrin::MelFrontendConfig c = vocrin::sortformer::mel_config(d.diarizer.hparams);
  c.pad_mode = "constant";
  c.window = "hann_symmetric";
  c.f_min = 0.0f;
  c.f_max = 8000.0f;
  c.ceil_frame_count = true;
  return c;
}

// The pointwise convolutions as matrices, then the encoder graph of one utterance built and
// dropped: its products' weights are packed now, not by the first run.
void pack_at_load(ParakeetModel* m) {
  for (vocrin::conformer::BlockWeights& b : m->weights.blocks) {
    // Both kernels of a block are flattened before the graph below is built, because that graph is
    // made from the same block weights.
    vocrin::graph::flatten_pointwise(b.pw1_w);
    vocrin::graph::flatten_pointwise(b.pw2_w);
  }
  if (m->weights.blocks.empty()) return;
  vocrin::graph::pack_weights_at_load(size_t(32) << 20, [&](ggml_context* ctx) {
    ParakeetEncoderGraph eg;
    build_encoder_graph(&eg, ctx, m->weights, m->hparams, 512, 0, m->backend_name.c_str(), nullptr, 1, 0);
  });
}

// Runs the load in a fixed order: defaults, what the file states, weights, the passes that replace
// weights, then the parts built from them. The first failing step ends the load and its status is
// returned.
vocrin_status load_steps(ParakeetModel* m, const vocrin::FamilyLoad& f) {
  m->variant = f.file.variant.empty() ? kDefaultVariant : f.file.variant;
  set_default_capabilities(m);
  vocrin_status st = vocrin::read_file_capabilities(f.g, m);
  if (st == VOCRIN_STATUS_OK) st = m->tok.load(f.g);
  if (st == VOCRIN_STATUS_OK) st = read_hparams(f.g, &m->hparams);
  if (st != VOCRIN_STATUS_OK) return st;
  // Needs both the hyperparameters and the capability flag read from the file, so it follows
  // read_hparams and read_file_capabilities.
  m->caps.streaming = streaming_capable(m->hparams, m->caps.streaming != 0) ? 1 : 0;
  m->mel = std::make_unique<vocrin::MelFrontend>(mel_config(m->hparams));
  bool diarizer = false;
  std::string prefix;
  if (st = check_diarizer_keys(f.g, &diarizer, &prefix); st != VOCRIN_STATUS_OK) return st;
  m->diarizer_embedded = diarizer;
  // The callback binds transcriber and diarizer tensors from the same context. m->diarizer is
  // created only when the flag is set, so a null pointer later means that the file embeds no
  // diarizer.
  st = vocrin::load_weights(m, f, &m->held, [&](ggml_context* ctx) {
    vocrin_status bound = bind_tensors(ctx, &m->hparams, &m->weights);
    if (bound == VOCRIN_STATUS_OK && diarizer) {
      m->diarizer = std::make_shared<vocrin::sortformer::SortformerModel>();
      bound = vocrin::sortformer::load_embedded(f.g, ctx, prefix.c_str(), m->diarizer.get());
    }
    return bound;
  });
  if (st != VOCRIN_STATUS_OK) return st;
  if (m->hparams.conv_norm_type == ConvNormType::batch_norm) st = fold_batch_norm(m);
  if (st == VOCRIN_STATUS_OK) st = promote_pointwise_weights(m);
  // Packing builds a graph from the tensors the blocks point to at that moment, so it has to
  // follow the batch-norm fold and the promotion.
  if (st == VOCRIN_STATUS_OK) pack_at_load(m);
  if (st == VOCRIN_STATUS_OK) st = decoder_init(*m, &m->decoder);
  if (st == VOCRIN_STATUS_OK && m->diarizer != nullptr) {
    st = vocrin::sortformer::prepare_embedded(m->diarizer.get(), m->placement.backends.back(), &m->diarizer->bn_ctx,
                                              &m->diarizer->bn_buffer);
    if (st == VOCRIN_STATUS_OK) {
      m->diarizer_mel = std::make_unique<vocrin::MelFrontend>(diarizer_mel_config(*m->diarizer));
      // The feature bit is set last, once the diarizer is prepared and its front end exists;
      // run_multitalker refuses to run without both.
      m->features |= VOCRIN_FEATURE_BIT(VOCRIN_FEATURE_DIARIZATION);
    }
  }
  return st;
}

}  // namespace

// The bn_ pair is filled by fold_batch_norm and the pw_ pair by promote_pointwise_weights. Either
// context can still be null, for instance when the load stopped early or the model uses another
// normalization.
ParakeetModel::~ParakeetModel() {
  if (bn_ctx != nullptr) ggml_free(bn_ctx);
  vocrin::contained_buffer_free(bn_buffer);
  if (pw_ctx != nullptr) ggml_free(pw_ctx);
  vocrin::contained_buffer_free(pw_buffer);
  bn_ctx = pw_ctx = nullptr;
  bn_buffer = pw_buffer = nullptr;
}

// Starting values only: load_steps calls this before read_file_capabilities, so the file has the
// last word. The feature bit is OR-ed in, which keeps bits that are already set.
void set_default_capabilities(vocrin_model* model) {
  if (model == nullptr) return;
  model->caps.sample_rate = 16000;
  model->caps.translate = 0;
  model->caps.timestamps = VOCRIN_TIMESTAMPS_TOKEN;
  model->features |= VOCRIN_FEATURE_BIT(VOCRIN_FEATURE_FAMILY_3);
  model->set_languages({});
}

vocrin_status bind_tensors(ggml_context* ctx, ParakeetHParams* hp, ParakeetWeights* w) {
  if (ctx == nullptr || hp == nullptr || w == nullptr) return VOCRIN_STATUS_INVALID_ARGUMENT;
  // A CTC head takes its class count from the weight's third dimension: ne[2] = 1025 gives
  // n_classes = 1025, the extra class included. This must happen before weight_table and
  // table_widths, which are built from hp. A size of 1 would leave no vocabulary and is rejected.
  if (hp->head_kind == ParakeetHeadKind::ctc) {
    const ggml_tensor* ctc = ggml_get_tensor(ctx, tensor::kCtcWeight);
    if (ctc == nullptr) return load_error("parakeet: missing tensor \"%s\"", tensor::kCtcWeight);
    if (ctc->ne[2] <= 1)
      return load_error("parakeet: head.ctc.weight vocab+1 (=%lld) must be > 1", static_cast<long long>(ctc->ne[2]));
    hp->n_classes = static_cast<int>(ctc->ne[2]);
  }
  vocrin_status st = weight_table(*hp).bind(ctx, table_widths(*hp), kWho, w);
  for (SpeakerKernel& k : w->spk_kernels) {
    k.layer = 0;
    k.background = hp->add_bg_spk_kernel;
  }
  return st;
}

// Folds on the last backend of the placement; the check keeps back() from being called on an empty
// list. The new context and buffer belong to the model, whose destructor frees them.
vocrin_status fold_batch_norm(ParakeetModel* m) {
  if (m->placement.backends.empty()) return VOCRIN_STATUS_INVALID_ARGUMENT;
  return vocrin::graph::fold_batch_norms(vocrin::graph::batch_norms(m->weights.blocks), m->hparams.d_model,
                                         m->placement.backends.back(), {}, &m->bn_ctx, &m->bn_buffer, kWho);
}

// Collects the address of each F16 pointwise slot along with its current tensor; null slots and
// other types are left out. With 24 blocks all in F16 that is 48 entries. The addresses point into
// m->weights.blocks, so that vector must not be resized while entries is in use.
vocrin_status promote_pointwise_weights(ParakeetModel* m) {
  std::vector<vocrin::PromoteEntry> entries;
  for (auto& b : m->weights.blocks)
    for (ggml_tensor** slot : {&b.pw1_w, &b.pw2_w})
      if (*slot != nullptr && (*slot)->type == GGML_TYPE_F16) entries.push_back({slot, *slot});
  return vocrin::promote_conv_pw_to_f32(m->placement, entries, kWho, &m->pw_ctx, &m->pw_buffer);
}

vocrin_status load(vocrin::LoadContext* lc, const vocrin_model_load_params* params, vocrin_model** out) {
  return vocrin::load_family<ParakeetModel>(
      lc, params, out, arch_ops, [](ParakeetModel& m, const vocrin::FamilyLoad& f) { return load_steps(&m, f); });
}

vocrin_status init_context(vocrin_model* model, const vocrin_session_params* params, vocrin_session** out) {
  return vocrin::init_family_session<ParakeetSession>(model, params, out, arch_ops, [](ParakeetSession& s) {
    s.encoder_use_flash = true;
    s.decoder_use_flash = true;
  });
}


}  // namespace vocrin::parakeet
