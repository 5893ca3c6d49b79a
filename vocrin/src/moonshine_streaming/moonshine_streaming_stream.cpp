// The Moonshine streaming session: frames committed as their look-ahead arrives, their cross keys
// and values kept on the host, and the whole transcript decoded again at an interval.
#include <algorithm>
#include <cstring>

#include "core/debug_dump.h"
#include "core/graph/compute.h"
#include "core/logging.h"
#include "moonshine_streaming/moonshine_streaming.h"

namespace vocrin::moonshine_streaming {
namespace {

// Turns fed audio into encoder frames, commits those whose look-ahead has arrived and decodes the
// transcript afresh from all of them. stream_begin sets the frame arithmetic and empties the
// lists; stream_feed then appends audio and calls flush, which encodes a slice, adapts its new
// frames and has cross_kv_proj extend host_k and host_v. Once enough frames have gathered,
// cross_kv_commit uploads those lists and decodes, and stream_finalize does the same for the
// held-back tail. committed counts the frames in the lists and decoded those behind the last
// transcript. pcm starts at absolute sample pcm_start, so absolute positions must be shifted
// before indexing it.
constexpr size_t kMiB = 1024 * 1024;

// The static cast relies on checked() having confirmed the model's type at the public entry
// points.
const MoonshineStreamingModel* model_of(const MoonshineStreamingSession* s) {
  return static_cast<const MoonshineStreamingModel*>(s->model);
}

// The extension's decode interval, -1 when there is none.
vocrin_status read_interval(const vocrin_stream_params* sp, int* ms) {
  *ms = -1;
  if (sp == nullptr || sp->extension == nullptr) return VOCRIN_STATUS_OK;
  if (vocrin_status st = vocrin_ext_check(sp->extension, VOCRIN_EXT_MOONSHINE_STREAMING, 24); st != 0) return st;
  const auto* ext = static_cast<const vocrin_moonshine_streaming_stream_ext*>(sp->extension);
  // -1 and 0 both pass and are handed on as they are; *ms keeps its -1 on this error, because it
  // is written only after the checks.
  if (ext->decode_interval_ms < -1) return VOCRIN_STATUS_INVALID_ARGUMENT;
  *ms = ext->decode_interval_ms;
  return VOCRIN_STATUS_OK;
}

// Gives null for a null session, a session or model of another family, or a model with no backend,
// so callers need a single test before they use the session.
MoonshineStreamingSession* checked(vocrin_session* session) {
  auto* s = dynamic_cast<MoonshineStreamingSession*>(session);
  if (s == nullptr) return nullptr;
  const auto* m = dynamic_cast<const MoonshineStreamingModel*>(s->model);
  return m != nullptr && !m->placement.backends.empty() ? s : nullptr;
}

// Multiplies before dividing to keep sub-millisecond precision: 1600 samples give 100000 us, and 1
// sample gives 62, the half dropped.
int64_t us_of_samples(int64_t n) { return n * 1000000 / 16000; }

// Projects n adapted frames to every layer's cross keys and values and appends them to the host lists.
vocrin_status cross_kv_proj(MoonshineStreamingSession* s, const float* frames, int n) {
  if (vocrin::graph::abort_requested(s)) return VOCRIN_STATUS_ABORTED;
  if (n < 1) return VOCRIN_STATUS_INVALID_ARGUMENT;
  const MoonshineStreamingModel* m = model_of(s);
  const int n_layers = m->hparams.dec.n_layers;
  const size_t D = size_t(m->hparams.dec.d_model);
  // The lists are indexed by layer below, so stream_begin must have sized them to n_layers first.
  if (s->host_k.size() != size_t(n_layers) || s->host_v.size() != size_t(n_layers)) {
    log_printf(VOCRIN_LOG_ERROR,
               "moonshine_streaming cross_kv_proj: per-layer buffer size mismatch (got K=%zu V=%zu, expected %d)",
               s->host_k.size(), s->host_v.size(), n_layers);
    return VOCRIN_STATUS_INVALID_ARGUMENT;
  }
  // Declared outside the step because build fills it, inputs writes through it and the read-back
  // after run_step still needs its tensors.
  CrossKvProjGraph pg;
  vocrin::graph::GraphStep step;
  step.ctx_bytes = 8 * kMiB;
  step.build = [&](ggml_context* ctx, const vocrin::graph::Tap&, ggml_cgraph*& graph) {
    build_cross_kv_proj_graph(&pg, ctx, m->weights, m->hparams, n);
    // A graph without its input or without keys for each layer is turned into null here, so the
    // step never gets a partly built one.
    graph = pg.in != nullptr && pg.k.size() == size_t(n_layers) ? pg.graph : nullptr;
    return VOCRIN_STATUS_OK;
  };
  step.inputs = [&] { ggml_backend_tensor_set(pg.in, frames, 0, D * size_t(n) * sizeof(float)); };
  step.messages = {"moonshine_streaming cross_kv_proj: compute context allocation failed — out of memory.",
                   "moonshine_streaming: ggml_backend_sched_new failed",
                   "moonshine_streaming cross_kv_proj: graph allocation failed — out of memory.",
                   "moonshine_streaming cross_kv_proj: compute failed"};
  vocrin::graph::GraphTimes t;
  if (vocrin_status st = vocrin::graph::run_step(s, step, &t); st != VOCRIN_STATUS_OK) return st;
  // Runs only after the compute succeeded, so a failed step leaves the lists as they were. Each
  // list grows by D x n floats, the new frames following the old in time order, which is the
  // layout cross_kv_commit uploads in one piece.
  for (int l = 0; l < n_layers; ++l) {
    for (int which = 0; which < 2; ++which) {
      std::vector<float>& list = (which == 0 ? s->host_k : s->host_v)[size_t(l)];
      const size_t at = list.size();
      list.resize(at + D * size_t(n));
      ggml_backend_tensor_get((which == 0 ? pg.k : pg.v)[size_t(l)], list.data() + at, 0, D * size_t(n) * sizeof(float));
    }
  }
  // Slot 2 collects the time of both the projection here and the upload in cross_kv_commit.
  s->phase_us[2] += t.build_us + t.alloc_us + t.compute_us;
  return VOCRIN_STATUS_OK;
}

// Commits frames c .. d - 1 from the audio of frames a - g .. b - 1.
vocrin_status flush(MoonshineStreamingSession* s, int a, int b, int c, int d) {
  const MoonshineStreamingModel* m = model_of(s);
  const MoonshineStreamingHParams& hp = m->hparams;
  // The new frames must lie inside the encoded range: a and b bound the audio with its context, c
  // and d the frames that are kept.
  if (!(c < d && 0 <= a && a <= c && d <= b)) return VOCRIN_STATUS_INVALID_ARGUMENT;
  // Up to M further frames are encoded to the left of a, fewer near the stream's start. With a =
  // 10 and M = 4 the slice starts at frame 6; with a = 2 it starts at frame 0.
  const int g = std::min(a, s->M);
  const int64_t start = int64_t(a - g) * s->spf;
  // stream_feed trims old samples, so the slice's start must still be in the buffer; the offset
  // into pcm would otherwise be negative.
  if (start < s->pcm_start) {
    log_printf(VOCRIN_LOG_ERROR,
               "moonshine_streaming flush: slice underruns trimmed PCM (slice_start_abs=%lld, pcm_start=%lld)",
               static_cast<long long>(start), static_cast<long long>(s->pcm_start));
    return VOCRIN_STATUS_GGUF_LOAD_ERROR;
  }
  const int64_t end = int64_t(b) * s->spf;
  if (end > s->pcm_start + int64_t(s->pcm.size())) return VOCRIN_STATUS_INVALID_ARGUMENT;
  const int64_t len = end - start;
  if (len <= 0 || len % hp.enc.frame_len != 0) return VOCRIN_STATUS_INVALID_ARGUMENT;
  std::vector<float> frames;
  int T = 0;
  if (vocrin_status st = encode_window(s, s->pcm.data() + (start - s->pcm_start), int(len), false, &frames, &T);
      st != 0)
    return st;
  // The row arithmetic below holds only if the encoder returned one row per spf samples of the
  // slice.
  if (T != b - a + g) {
    log_printf(VOCRIN_LOG_ERROR, "moonshine_streaming flush: slice T_enc mismatch (got %d, expected %d)", T,
               b - a + g);
    return VOCRIN_STATUS_GGUF_LOAD_ERROR;
  }
  const size_t E = size_t(hp.enc.d_model), D = size_t(hp.dec.d_model);
  const int n = d - c;
  // Skips the context rows. For a = 10, g = 4 and c = 30, row 0 is frame 6, so frame 30 is row 24.
  const float* first = frames.data() + size_t(c - (a - g)) * E;
  std::vector<float> adapted;
  if (vocrin_status st = adapter(s, first, n, c, false, &adapted); st != 0) return st;
  if (adapted.size() != size_t(n) * D) return VOCRIN_STATUS_GGUF_LOAD_ERROR;
  s->adapted.insert(s->adapted.end(), adapted.begin(), adapted.end());
  if (vocrin_status st = cross_kv_proj(s, adapted.data(), n); st != 0) return st;
  // Moves last, once the keys and values are stored, because cross_kv_commit demands exactly
  // committed x D floats per layer.
  s->committed = d;
  return VOCRIN_STATUS_OK;
}

// Decodes the whole stream again against every committed frame.
vocrin_status cross_kv_commit(MoonshineStreamingSession* s, bool dump) {
  if (s->committed < 1) return VOCRIN_STATUS_INVALID_ARGUMENT;
  const MoonshineStreamingModel* m = model_of(s);
  const int n_layers = m->hparams.dec.n_layers;
  const size_t D = size_t(m->hparams.dec.d_model);
  const int T = s->committed;
  // The old result goes before anything can fail, so an error ahead of the decode leaves an empty,
  // invalid transcript and not a stale one. Callers that compare texts must copy the old one
  // first, as stream_feed does.
  s->tokens.clear();
  s->words.clear();
  s->segments.clear();
  s->text.clear();
  s->raw_text.clear();
  s->timestamp_kind = 0;
  s->valid = false;
  if (vocrin_status st = ensure_kv_cache(s, T); st != 0) return st;
  if (vocrin::graph::abort_requested(s)) return VOCRIN_STATUS_ABORTED;
  // Each layer must hold T frames of D floats; the upload reads that many from the host lists, so
  // a shorter list would be read past its end.
  const size_t want = size_t(T) * D;
  for (int l = 0; l < n_layers; ++l) {
    const size_t nk = l < int(s->host_k.size()) ? s->host_k[size_t(l)].size() : 0;
    const size_t nv = l < int(s->host_v.size()) ? s->host_v[size_t(l)].size() : 0;
    if (nk != want || nv != want) {
      log_printf(VOCRIN_LOG_ERROR, "moonshine_streaming cross_kv_commit: layer %d size mismatch (K=%zu V=%zu, expected %zu)",
                 l, nk, nv, want);
      return VOCRIN_STATUS_INVALID_ARGUMENT;
    }
  }
  CrossKvCommitGraph cg;
  vocrin::graph::GraphStep step;
  step.ctx_bytes = 8 * kMiB;
  step.build = [&](ggml_context* ctx, const vocrin::graph::Tap&, ggml_cgraph*& graph) {
    build_cross_kv_commit_graph(&cg, ctx, m->hparams, s->kv, T);
    graph = cg.k_in.size() == size_t(n_layers) ? cg.graph : nullptr;
    return VOCRIN_STATUS_OK;
  };
  step.inputs = [&] {
    for (int l = 0; l < n_layers; ++l) {
      ggml_backend_tensor_set(cg.k_in[size_t(l)], s->host_k[size_t(l)].data(), 0, want * sizeof(float));
      ggml_backend_tensor_set(cg.v_in[size_t(l)], s->host_v[size_t(l)].data(), 0, want * sizeof(float));
    }
  };
  step.messages = {"moonshine_streaming cross_kv_commit: compute context allocation failed — out of memory.",
                   "moonshine_streaming: ggml_backend_sched_new failed",
                   "moonshine_streaming cross_kv_commit: graph allocation failed — out of memory.",
                   "moonshine_streaming cross_kv_commit: compute failed"};
  vocrin::graph::GraphTimes t;
  if (vocrin_status st = vocrin::graph::run_step(s, step, &t); st != VOCRIN_STATUS_OK) return st;
  // Marked after the compute succeeded and before greedy_decode, which runs against these T cross
  // rows.
  s->kv.filled = true;
  s->kv.used_cross = T;
  s->phase_us[2] += t.build_us + t.alloc_us + t.compute_us;
  if (vocrin_status st = greedy_decode(s, T, dump); st != 0) return st;
  // Set only after a successful decode, so after a failure the frames still count as undecoded and
  // a later call decodes them again.
  s->decoded = s->committed;
  return VOCRIN_STATUS_OK;
}

// Frames that can still be committed: the position table ends the stream's frames.
int commit_limit(MoonshineStreamingSession* s, int want) {
  const int P = model_of(s)->hparams.dec.max_position_embeddings;
  // A request for exactly P frames passes without a warning; one for P + 1 is cut to P.
  if (want <= P) return want;
  // Logs once per stream. The flag also works as a switch: while it is set, stream_feed stops
  // storing samples.
  if (!s->position_limit_warned) {
    s->position_limit_warned = true;
    s->truncated = 1;
    log_printf(VOCRIN_LOG_WARN,
               "moonshine_streaming stream: the stream reached the %d positions of the model (%.2f s of audio); "
               "later audio is not transcribed",
               P, double(position_limit_ms(model_of(s)->hparams)) / 1000.0);
  }
  return P;
}

// Pending time is subtracted in microseconds and then rounded, so the three values need not add
// up: 2500 us received and 600 us committed give 2, 0 and 1 ms.
void fill_update(const MoonshineStreamingSession* s, vocrin_stream_update* u, uint8_t flag) {
  if (u == nullptr) return;
  u->changed = flag;
  u->revision = s->stream_revision;
  u->audio_received_ms = s->audio_received_us / 1000;
  u->audio_committed_ms = s->audio_committed_us / 1000;
  u->audio_pending_ms = (s->audio_received_us - s->audio_committed_us) / 1000;
}

}  // namespace

// Counts the leading tokens on which the last N decodes agree. For N = 3 and the lists 5 7 9, 5 7
// 8 and 5 7 8 2, k goes from 3 to 2 and stays there, so two tokens are stable.
int stable_token_count(MoonshineStreamingSession* s, const std::vector<int32_t>& ids) {
  const size_t N = s->agreement_depth == 0 ? 3 : size_t(s->agreement_depth);
  // At depth 1 there is nothing to compare with, so the newest decode counts as stable at once.
  if (N == 1) return int(ids.size());
  s->hypotheses.push_back(ids);
  while (s->hypotheses.size() > N) s->hypotheses.pop_front();
  // Too few decodes so far to judge, so nothing is stable yet.
  if (s->hypotheses.size() < N) return 0;
  size_t k = s->hypotheses.front().size();
  for (const auto& h : s->hypotheses) {
    size_t i = 0;
    const auto& f = s->hypotheses.front();
    while (i < k && i < h.size() && h[i] == f[i]) ++i;
    k = i;
  }
  return int(k);
}

// Checks the session and the extension without changing any state; stream_begin repeats both
// checks.
vocrin_status stream_prepare(vocrin_session* session, const vocrin_run_params*, const vocrin_stream_params* sp) {
  if (checked(session) == nullptr) return VOCRIN_STATUS_INVALID_ARGUMENT;
  int ms = 0;
  return read_interval(sp, &ms);
}

vocrin_status stream_begin(vocrin_session* session, const vocrin_run_params*, const vocrin_stream_params* sp) {
  MoonshineStreamingSession* s = checked(session);
  if (s == nullptr) return VOCRIN_STATUS_INVALID_ARGUMENT;
  int ms = 0;
  if (vocrin_status st = read_interval(sp, &ms); st != 0) return st;
  vocrin::debug::dump_dir_enabled();
  const MoonshineStreamingHParams& hp = model_of(s)->hparams;
  s->pcm.clear();
  s->pcm_start = 0;
  s->adapted.clear();
  // One empty list per layer; cross_kv_proj refuses to run if the outer size differs from
  // n_layers.
  s->host_k.assign(size_t(hp.dec.n_layers), {});
  s->host_v.assign(size_t(hp.dec.n_layers), {});
  s->committed = s->decoded = 0;
  s->hypotheses.clear();
  s->L = total_lookback(hp);
  s->R = total_lookahead(hp);
  s->M = 4;
  // Samples per committed frame. It must be set before interval_frames, which turns the interval
  // into frames with it.
  s->spf = 4 * hp.enc.frame_len;
  s->I = interval_frames(ms, s->spf);
  s->position_limit_warned = false;
  // Marks the cache as empty, so rows of an earlier stream do not count for this one.
  s->kv.used_self = s->kv.used_cross = 0;
  s->kv.filled = false;
  std::memset(s->phase_us, 0, sizeof s->phase_us);
  return VOCRIN_STATUS_OK;
}

vocrin_status stream_feed(vocrin_session* session, const float* pcm, int32_t n, vocrin_stream_update* update) {
  MoonshineStreamingSession* s = checked(session);
  if (s == nullptr || pcm == nullptr || n < 1) return VOCRIN_STATUS_INVALID_ARGUMENT;
  if (vocrin::graph::abort_requested(s)) return VOCRIN_STATUS_ABORTED;
  // Past the position table nothing more is committed, so nothing more is kept.
  if (!s->position_limit_warned) s->pcm.insert(s->pcm.end(), pcm, pcm + n);
  s->audio_received_us += us_of_samples(n);
  // Whole frames received since the stream began, trimmed ones included; a partial frame stays in
  // pcm for the next call.
  const int64_t A = (s->pcm_start + int64_t(s->pcm.size())) / s->spf;
  // The last R frames still lack look-ahead. With A = 50 and R = 6, frames below 44 can be
  // committed; at the start the difference is negative and becomes 0.
  const int F = commit_limit(s, int(std::max<int64_t>(A - s->R, 0)));
  uint8_t changed = 0;
  if (F > s->committed) {
    if (vocrin_status st = flush(s, std::max(s->committed - s->L, 0), int(A), s->committed, F); st != 0) return st;
    s->audio_committed_us = us_of_samples(int64_t(s->spf) * s->committed);
    // Keeps what the next flush will read: L frames of lookback and M more on the left. committed
    // has already advanced here, and cutting further would trip the underrun check in flush.
    const int64_t keep_from = int64_t(std::max(s->committed - s->L - s->M, 0)) * s->spf;
    if (keep_from > s->pcm_start && keep_from - s->pcm_start < int64_t(s->pcm.size())) {
      s->pcm.erase(s->pcm.begin(), s->pcm.begin() + (keep_from - s->pcm_start));
      s->pcm_start = keep_from;
    }
    if (s->committed - s->decoded >= s->I && s->committed - s->decoded > 0) {
      const std::string before = s->text;
      if (vocrin_status st = cross_kv_commit(s, false); st != 0) return st;
      const int H = stable_token_count(s, token_ids(s));
      // The maximum keeps the count from falling when a later decode disagrees with earlier ones.
      s->final_tokens = std::max(s->final_tokens, H);
      if (s->text != before) {
        changed = 1;
        ++s->stream_revision;
      }
    }
  }
  fill_update(s, update, changed);
  return VOCRIN_STATUS_OK;
}

vocrin_status stream_finalize(vocrin_session* session, vocrin_stream_update* update) {
  MoonshineStreamingSession* s = checked(session);
  if (s == nullptr) return VOCRIN_STATUS_INVALID_ARGUMENT;
  if (!s->pcm.empty() || s->pcm_start > 0) {
    const int F = model_of(s)->hparams.enc.frame_len;
    const size_t total = size_t(s->pcm_start) + s->pcm.size();
    // Fills the last encoder frame with silence. With F = 80 and 1000 samples, 40 zeros are added;
    // the outer modulo makes it 0 when the total already fits.
    s->pcm.resize(s->pcm.size() + (size_t(F) - total % size_t(F)) % size_t(F), 0.0f);
    const int64_t A = (s->pcm_start + int64_t(s->pcm.size())) / s->spf;
    vocrin_status st = VOCRIN_STATUS_OK;
    // No R is subtracted here: no more audio will come, so the held-back frames are committed
    // without full look-ahead.
    const int last = commit_limit(s, int(A));
    if (s->committed < last) st = flush(s, std::max(s->committed - s->L, 0), int(A), s->committed, last);
    if (st == VOCRIN_STATUS_OK && s->committed >= 1) {
      // Skips the decode when the last one already covers all committed frames and its result is
      // valid.
      if (s->decoded < s->committed || !s->valid) st = cross_kv_commit(s, true);
      if (st == VOCRIN_STATUS_OK) {
        s->audio_committed_us = s->audio_received_us;
        // Nothing can change any more, so the whole transcript becomes final whatever the
        // agreement count said.
        s->final_tokens = int32_t(s->tokens.size());
        s->final_words = int32_t(s->words.size());
        s->final_segments = int32_t(s->segments.size());
        s->hypotheses.clear();
        ++s->stream_revision;
        fill_update(s, update, s->valid ? 1 : 0);
        return VOCRIN_STATUS_OK;
      }
    }
    // On failure the update is still filled, but the received audio is not marked as committed.
    if (st != VOCRIN_STATUS_OK) {
      fill_update(s, update, s->valid ? 1 : 0);
      return st;
    }
  }
  // Reached without an error when no frame was committed, for example when the audio is shorter
  // than one frame; the stream ends with the changed flag at 0.
  s->audio_committed_us = s->audio_received_us;
  ++s->stream_revision;
  fill_update(s, update, 0);
  return VOCRIN_STATUS_OK;
}

// Drops the audio and frame state but leaves the transcript fields alone. The per-layer lists are
// emptied, not removed, so their number stays.
void stream_reset(vocrin_session* session) {
  auto* s = dynamic_cast<MoonshineStreamingSession*>(session);
  if (s == nullptr) return;
  s->pcm.clear();
  s->pcm_start = 0;
  s->adapted.clear();
  for (auto& k : s->host_k) k.clear();
  for (auto& v : s->host_v) v.clear();
  s->committed = s->decoded = 0;
  s->hypotheses.clear();
}

}  // namespace vocrin::moonshine_streaming
