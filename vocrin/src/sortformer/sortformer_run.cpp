// The Sortformer session and run: the "SFST" extension, the mel features, the chunked pass and
// the speaker segments.
#include <cmath>
#include <cstdlib>

#include "core/debug_dump.h"
#include "core/graph/compute.h"
#include "core/graph_common.h"
#include "core/logging.h"
#include "sortformer/sortformer.h"
#include "sortformer/sortformer_chunk.h"

namespace vocrin::sortformer {
namespace {

// 16 MiB for the compute context of the offline graph.
constexpr size_t kOfflineCtxBytes = 0x1000000;

// The cast does not look at what the extension really is. Callers must pass the result through
// vocrin_ext_check() before reading value. Null means the caller gave no extension, and the run
// then uses preset 0.
const vocrin_sortformer_stream_ext* stream_ext(const vocrin_run_params* params) {
  if (params == nullptr || params->extension == nullptr) return nullptr;
  return static_cast<const vocrin_sortformer_stream_ext*>(params->extension);
}

// The whole recording through the encoder and head in one graph, for the dumps alone.
vocrin_status offline_forward(SortformerSession* s, const SortformerModel* m, int n_frames) {
  const Diarizer& d = m->diarizer;
  if (!vocrin::graph::reset_compute_ctx(s, kOfflineCtxBytes)) return VOCRIN_STATUS_OUT_OF_MEMORY;
  WholeForward f;
  vocrin_status st = build_whole_forward(s->compute_ctx, d, m->backend_name, n_frames, &f);
  if (st != VOCRIN_STATUS_OK) return st;
  // Marked before the graph is allocated: the allocator may otherwise give the memory of an
  // intermediate result to a later one, and the dumps below would show the wrong data.
  for (ggml_tensor* t : {f.enc, f.proj, f.tf, f.probs}) vocrin::debug::keep_for_dump(t);
  if (!vocrin::graph::ensure_scheduler(s)) return VOCRIN_STATUS_BACKEND_ERROR;
  // The session's scheduler is shared with the chunked pass, so an earlier allocation is dropped
  // before this graph gets its own.
  ggml_backend_sched_reset(s->sched);
  if (!ggml_backend_sched_alloc_graph(s->sched, f.graph)) return VOCRIN_STATUS_OUT_OF_MEMORY;
  // Inputs have memory only after the allocation above, so they are filled here and not while the
  // graph is built.
  ggml_backend_tensor_set(f.mel, s->features.data(), 0, s->features.size() * sizeof(float));
  vocrin::debug::dump_tensor("enc.mel.in", f.mel, "frontend");
  if (f.pos != nullptr) {
    // The position table has 2L - 1 rows for L encoder rows, and this recovers L: 199 rows give
    // 100. The stream state's table buffers are borrowed to hold it.
    const int L = int(f.pos->ne[1] + 1) / 2;
    fill_rel_pos_table(&s->stream.pos_table, &s->stream.inv_freq, d.encoder.d_model, L);
    ggml_backend_tensor_set(f.pos, s->stream.pos_table.data(), 0, s->stream.pos_table.size() * sizeof(float));
  }
  vocrin::set_backend_threads(s->sched, s->n_threads);
  if (ggml_backend_sched_graph_compute(s->sched, f.graph) != GGML_STATUS_SUCCESS) {
    log_printf(VOCRIN_LOG_ERROR, "sortformer offline forward: graph_compute failed");
    return VOCRIN_STATUS_BACKEND_ERROR;
  }
  vocrin::debug::dump_tensor("enc.fastconformer.out", f.enc, "encoder");
  vocrin::debug::dump_tensor("enc.encoder_proj.out", f.proj, "encoder");
  vocrin::debug::dump_tensor("enc.transformer.out", f.tf, "encoder");
  vocrin::debug::dump_tensor("diar.preds_offline", f.probs, "encoder");
  return VOCRIN_STATUS_OK;
}

}  // namespace

SortformerSession::~SortformerSession() { destroy_stream_state(&stream); }

vocrin_status init_context(vocrin_model* model, const vocrin_session_params* params, vocrin_session** out) {
  return vocrin::init_family_session<SortformerSession>(model, params, out, arch_ops, [](SortformerSession&) {});
}

// Looks at the kind and tag alone; the contents of the extension are examined in run_prepare() and
// run().
bool ext_validate(const vocrin_model* model, int32_t kind, uint32_t tag) {
  return model != nullptr && kind == VOCRIN_EXT_KIND_RUN && tag == VOCRIN_EXT_SORTFORMER;
}

// Refuses a bad extension ahead of the run. Having no extension is fine.
vocrin_status run_prepare(vocrin_session*, const vocrin_run_params* params, int32_t) {
  const vocrin_sortformer_stream_ext* ext = stream_ext(params);
  if (ext == nullptr) return VOCRIN_STATUS_OK;
  const vocrin_status st = vocrin_ext_check(ext, VOCRIN_EXT_SORTFORMER, sizeof *ext);
  if (st != VOCRIN_STATUS_OK) return st;
  // 0 keeps the settings from the file and 1 to 3 pick the first three rows of kPresets, so 4 is
  // refused. The fourth row can be reached only by its name in the environment.
  return ext->value > 3 ? VOCRIN_STATUS_INVALID_ARGUMENT : VOCRIN_STATUS_OK;
}

// Computes mel features into s->features, lets stream_diarize() fill s->stream with one row of
// speaker probabilities per encoder step, and turns those rows into segments. An error on the way
// returns its status before valid is set.
vocrin_status run(vocrin_session* session, const float* pcm, int32_t n_samples, const vocrin_run_params* params) {
  auto* s = static_cast<SortformerSession*>(session);
  // The ops comparison shows that the model belongs to this family, which the downcast below
  // relies on.
  if (s == nullptr || s->model == nullptr || s->model->ops != &arch_ops) return VOCRIN_STATUS_INVALID_ARGUMENT;
  const auto* m = static_cast<const SortformerModel*>(s->model);
  // Tested ahead of reset_result(), so an abort seen here returns before the session's previous
  // result is cleared.
  if (vocrin::graph::abort_requested(s)) return VOCRIN_STATUS_ABORTED;
  uint32_t preset = 0;
  if (const vocrin_sortformer_stream_ext* ext = stream_ext(params); ext != nullptr) {
    // value may be read only after the tag and size check. The range test is in run_prepare();
    // stream_config() ignores numbers outside 1 to 3.
    const vocrin_status st = vocrin_ext_check(ext, VOCRIN_EXT_SORTFORMER, sizeof *ext);
    if (st != VOCRIN_STATUS_OK) return st;
    preset = ext->value;
  }
  s->reset_result();
  const bool dumps = vocrin::debug::dump_dir_enabled();
  if (!m->mel) return VOCRIN_STATUS_INVALID_ARGUMENT;
  int32_t n_mels = 0, n_frames = 0;
  vocrin_status st = m->mel->compute(pcm, n_samples, s->features, &n_mels, &n_frames, s->n_threads);
  if (st != VOCRIN_STATUS_OK) return st;
  // An extra pass for comparison, run only if dumps are active and the variable is set. Its
  // probabilities go to the dump; the segments still come from the chunked pass, though a failure
  // here ends the run.
  if (dumps && vocrin::debug::dump_active() && std::getenv("VOCRIN_SORTFORMER_OFFLINE_DUMP") != nullptr) {
    st = offline_forward(s, m, n_frames);
    if (st != VOCRIN_STATUS_OK) return st;
  }
  const Diarizer& d = m->diarizer;
  const StreamConfig cfg = stream_config(d.hparams, preset);
  if (!vocrin::graph::ensure_scheduler(s)) return VOCRIN_STATUS_BACKEND_ERROR;
  const int64_t t0 = ggml_time_us();
  st = stream_diarize(&s->stream, d.hparams, d.encoder, d.weights, m->backend_name, s->sched, s->n_threads, cfg,
                      s->features.data(), n_mels, n_frames, s);
  if (st != VOCRIN_STATUS_OK) return st;
  // Covers the chunked pass alone, without the mel features or the offline dump.
  s->phase_us[1] = ggml_time_us() - t0;
  const int sub = d.encoder.subsampling_factor, S = d.hparams.max_speakers;
  // Rounds up, so a partial last step still counts: 1001 frames at a factor of 8 give 126 rows.
  // The minimum below keeps the reads inside the rows that the stream really produced.
  int rows = sub > 0 ? (n_frames + sub - 1) / sub : 0;
  rows = std::min(rows, s->stream.rows);
  if (dumps && vocrin::debug::dump_active()) {
    const int64_t shape[2] = {S, rows};
    vocrin::debug::dump_host_f32("diar.probs", s->stream.probs.data(), int64_t(rows) * S, shape, 2, "diarize");
  }
  // Duration of one output row, with frame_hop counted in samples: 1280 samples at 16000 Hz are 80
  // ms.
  const double ms = double(d.hparams.frame_hop) * 1000.0 / double(m->mel->config().sample_rate);
  append_speaker_segments(s, s->stream.probs.data(), rows, S, ms, 0.5f);
  s->timestamp_kind = 0;
  // Set last, once the segments are in place.
  s->valid = true;
  return VOCRIN_STATUS_OK;
}

}  // namespace vocrin::sortformer
