// The diarizer as another family embeds it: loaded from that family's file under a prefix, its
// batch norm folded on the caller's backend, its pass run with the caller's scheduler.
#include "sortformer/sortformer.h"
#include "sortformer/sortformer_chunk.h"

namespace vocrin::sortformer {

// Thin entry points that check for a null model or session and hand the work to the diarizer's own
// functions, passing their status back. A model is loaded first, then prepared on a backend, and
// can then serve streaming passes, whose state is kept in the session while the model is only
// read.
vocrin_status load_embedded(const gguf_context* g, ggml_context* ctx, const char* prefix, SortformerModel* model) {
  if (model == nullptr) return VOCRIN_STATUS_INVALID_ARGUMENT;
  return load_diarizer(g, ctx, prefix, &model->diarizer);
}

vocrin_status prepare_embedded(SortformerModel* model, ggml_backend_t backend, ggml_context** out_ctx,
                               ggml_backend_buffer_t* out_buffer) {
  if (model == nullptr) return VOCRIN_STATUS_INVALID_ARGUMENT;
  const vocrin_status st = prepare_batch_norm(&model->diarizer, backend, out_ctx, out_buffer);
  // Packing follows a successful batch norm fold, since it builds its nodes from the final
  // weights. It needs a backend because the name selects the kernels.
  if (st == VOCRIN_STATUS_OK && backend != nullptr) pack_chunk_weights(&model->diarizer, ggml_backend_name(backend));
  return st;
}

StreamConfig stream_config_for_preset(const SortformerModel& model, uint32_t preset) {
  return stream_config(model.diarizer.hparams, preset);
}

vocrin_status diarize_features_streaming(SortformerSession* session, const SortformerModel& model,
                                         const std::string& backend, ggml_backend_sched_t sched, int n_threads,
                                         const StreamConfig& cfg, const float* features, int n_frames, int n_mels,
                                         vocrin_session* owner) {
  if (session == nullptr) return VOCRIN_STATUS_INVALID_ARGUMENT;
  const Diarizer& d = model.diarizer;
  // The frame and mel counts swap places here: stream_diarize takes n_mels first.
  return stream_diarize(&session->stream, d.hparams, d.encoder, d.weights, backend, sched, n_threads, cfg, features,
                        n_mels, n_frames, owner);
}

}  // namespace vocrin::sortformer
