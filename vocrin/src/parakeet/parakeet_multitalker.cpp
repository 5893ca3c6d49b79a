// Parakeet multitalker runs: the embedded diarizer gives per-frame speaker probabilities, every
// active speaker is transcribed under speaker supervision (chunk by chunk in step with the
// diarizer, or one offline run each), and the per-speaker transcripts merge by time.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/backend_select.h"
#include "core/debug_dump.h"
#include "core/graph/compute.h"
#include "core/logging.h"
#include "parakeet/parakeet_family.h"
#include "sortformer/sortformer.h"

namespace vocrin::parakeet {
namespace {

// Comparisons with this are strict throughout: a probability of exactly 0.5 counts as silent.
constexpr float kThreshold = 0.5f;
// Masked runs write this in place of features that are exactly zero; offline runs receive it as
// sup.fill.
constexpr float kFill = -16.6355f;

// Elapsed microseconds added up over all speakers, copied to s->phase_us at the end of the run.
struct Sums {
  int64_t features = 0, encoder = 0, decoder = 0;
};

// Maximum over the half-open range [a, b), clipped to the vector. An empty range gives -INFINITY,
// which fails the threshold test, so callers may pass ranges that start below 0 or end past the
// data.
float max_over(const std::vector<float>& v, int64_t a, int64_t b) {
  float m = -INFINITY;
  for (int64_t i = std::max<int64_t>(a, 0); i < std::min<int64_t>(b, int64_t(v.size())); ++i) m = std::max(m, v[size_t(i)]);
  return m;
}

// Copies instead of moving, since the session's result fields are reset and reused for the next
// speaker.
SpeakerResult record_of(const ParakeetSession* s, int32_t speaker) {
  SpeakerResult r;
  r.speaker = speaker;
  r.tokens = s->tokens;
  r.words = s->words;
  r.segments = s->segments;
  r.text = s->text;
  r.raw_text = s->raw_text;
  return r;
}

// The chunks of a multitalker run are the cache-aware stream's: with sampling_frames_first below 1
// the first chunk takes the subsampling factor, and a pre-encode cache or drop stored below 1 takes
// the values the stream derives (s + 1 cache frames, (P - 1) / s + 1 dropped).
int32_t first_chunk_frames(const ParakeetHParams& hp) {
  // With s = 8 and a right context of 13, sampling_frames_first = 1 gives 1 + 104 = 105 mel
  // frames, and 0 gives 8 + 104 = 112.
  const int32_t s = hp.subsampling_factor;
  return (hp.sampling_frames_first >= 1 ? hp.sampling_frames_first : s) + s * hp.att_context_right;
}

// One speaker's decoding state while another speaker uses the session. It owns its cache and
// releases it on destruction, so copies and moves are deleted; a vector of these has to be created
// at its final size.
struct SpeakerStream {
  StreamCacheState cache;
  LstmState lstm;
  int32_t last_token = -1;
  int64_t frames_decoded = 0;
  bool decoder_ready = false;
  std::vector<ParakeetToken> decoded;
  // Entry i is the diarizer frame at which this speaker's i-th decoded frame lies. It is needed
  // because chunks in which the speaker is silent are skipped and leave gaps.
  std::vector<int32_t> frame_map;
  std::vector<float> target, background;
  int32_t speaker = 0;
  bool initialized = false;
  SpeakerStream() = default;
  SpeakerStream(const SpeakerStream&) = delete;
  SpeakerStream& operator=(const SpeakerStream&) = delete;
  SpeakerStream(SpeakerStream&&) = delete;
  ~SpeakerStream() { cache.release(); }
};

// Its own inverse: one call before a step puts the speaker's state into the session, a second one
// after it takes the state back and restores the session's own. Each exit between the two must
// make the second call.
void swap_state(ParakeetSession* s, SpeakerStream* k) {
  std::swap(s->cache, k->cache);
  std::swap(s->lstm, k->lstm);
  std::swap(s->last_token, k->last_token);
  std::swap(s->frames_decoded, k->frames_decoded);
  std::swap(s->decoder_ready, k->decoder_ready);
  std::swap(s->decoded, k->decoded);
}

// Cuts the mel features into chunks and, within each chunk, steps every speaker who is heard there
// through the session in turn. Decoded tokens gather per speaker and become results only after the
// last chunk. P holds T rows of M probabilities, one row per diarizer frame.
vocrin_status run_multitalker_streaming(ParakeetSession* s, const ParakeetModel* m, const float* pcm,
                                        int32_t n_samples, const vocrin_run_params* params, const float* P, int T,
                                        int M, const std::vector<int32_t>& active, bool kernel,
                                        std::vector<SpeakerResult>* out, Sums* sums) {
  const ParakeetHParams& hp = m->hparams;
  std::vector<float> features;
  int32_t n_mels = 0, n_frames = 0;
  int64_t t0 = ggml_time_us();
  if (vocrin_status st = m->mel->compute(pcm, n_samples, features, &n_mels, &n_frames, 0); st != VOCRIN_STATUS_OK)
    return st;
  sums->features += ggml_time_us() - t0;

  std::vector<SpeakerStream> streams(active.size());
  for (size_t i = 0; i < active.size(); ++i) {
    SpeakerStream& k = streams[i];
    k.speaker = active[i];
    k.target.assign(size_t(T), 0.0f);
    k.background.assign(size_t(T), 0.0f);
    // The target track keeps the raw probability, while the background track is 0 or 1: it is 1
    // where any other active speaker exceeds the threshold.
    for (int t = 0; t < T; ++t) {
      k.target[size_t(t)] = P[size_t(t) * size_t(M) + size_t(k.speaker)];
      for (int32_t o : active)
        if (o != k.speaker && P[size_t(t) * size_t(M) + size_t(o)] > kThreshold) k.background[size_t(t)] = 1.0f;
    }
  }
  const int32_t sub = hp.subsampling_factor, R = hp.att_context_right, N = R + 1;
  const int32_t F1 = first_chunk_frames(hp);
  StreamCacheState geometry;
  stream_geometry(hp, R, &geometry);
  const int32_t cache_frames = geometry.window - geometry.chunk_frames;
  const bool masked = !kernel;
  t0 = ggml_time_us();
  std::vector<float> window, spk_act, bg_act;
  for (int k = 0;; ++k) {
    // H to J are the new mel frames of chunk k. With F1 = 105, sub = 8 and N = 14 the chunks are
    // [0, 105), [105, 217), [217, 329). From chunk 1 on the window starts cache_frames earlier, at
    // ws, to give the subsampling its past frames.
    const int64_t H = k == 0 ? 0 : int64_t(F1) + int64_t(sub) * N * (k - 1);
    const int64_t J = k == 0 ? std::min<int64_t>(n_frames, F1) : std::min<int64_t>(n_frames, H + int64_t(sub) * N);
    const int64_t ws = k == 0 ? 0 : H - cache_frames;
    const int drop = k == 0 ? 0 : geometry.drop;
    if (J - H < 1 || J - ws < 1) break;
    const int cols = int(J - ws), cache_cols = int(H - ws);
    // O is the chunk's first diarizer frame. Near the end Pk shrinks and can drop to zero or below
    // when the probabilities run out before the audio, which is why it is tested before use.
    const int64_t O = int64_t(k) * N;
    const int Pk = int(std::min<int64_t>(int64_t(T) - O, N));
    int taking = 0;
    // A speaker takes part if heard in this chunk or the one before. For k = 3 and N = 14 that
    // covers frames 28 to 55, so a speaker who stops gets one more chunk to finish words. The same
    // test selects the streams in the loop below.
    for (SpeakerStream& st : streams)
      if (max_over(st.target, (k - 1) * int64_t(N), std::min<int64_t>(T, (k + 1) * int64_t(N))) > kThreshold) ++taking;
    for (SpeakerStream& st : streams) {
      if (!(max_over(st.target, (k - 1) * int64_t(N), std::min<int64_t>(T, (k + 1) * int64_t(N))) > kThreshold))
        continue;
      // Checked before the state is swapped in, so an abort leaves the session with its own state.
      if (vocrin::graph::abort_requested(s)) return VOCRIN_STATUS_ABORTED;
      window.assign(size_t(n_mels) * size_t(cols), 0.0f);
      for (int c = 0; c < cols; ++c) {
        const int64_t j = ws + c;
        // Columns before the start of the audio or past its end keep the zero from assign. The
        // window is stored mel by mel, with cols values per mel.
        if (j < 0 || j >= n_frames) continue;
        for (int r = 0; r < n_mels; ++r)
          window[size_t(r) * size_t(cols) + size_t(c)] = features[size_t(r) * size_t(n_frames) + size_t(j)];
      }
      if (masked) {
        for (int c = 0; c < cols; ++c) {
          // Maps a column to its diarizer frame. With O = 28, sub = 8 and cache_cols = 9, column
          // 26 gives 28 + 17 / 8 = 30. Cache columns get -1 and so count as silent.
          const int64_t f = c >= cache_cols ? O + (c - cache_cols) / sub : -1;
          const bool on = f >= 0 && f < T && st.target[size_t(f)] > kThreshold;
          for (int r = 0; r < n_mels; ++r) {
            float& v = window[size_t(r) * size_t(cols) + size_t(c)];
            // The zero test comes first: padding and exact zeros become kFill even in silent
            // columns, and only other values are set to zero there.
            if (v == 0.0f) v = kFill;
            else if (!on) v = 0.0f;
          }
        }
      }
      const float* spk = nullptr;
      const float* bg = nullptr;
      int n_act = 0;
      // Without any diarizer frame for the chunk, or in masked mode, the step gets null activity
      // pointers and a count of 0.
      if (kernel && Pk >= 1) {
        spk_act.assign(st.target.begin() + O, st.target.begin() + O + Pk);
        if (multitalker_ref_bg_compat()) {
          // Compatibility mode takes taking as a bound on speaker columns, not as a list of
          // speakers: if speakers 1 and 3 take part, taking is 2 and columns 0 and 1 are examined.
          bg_act.assign(size_t(Pk), 0.0f);
          for (int j = 0; j < Pk; ++j)
            for (int x = 0; x < taking && x < M; ++x)
              if (x != st.speaker && P[size_t(O + j) * size_t(M) + size_t(x)] > kThreshold) bg_act[size_t(j)] = 1.0f;
        } else {
          bg_act.assign(st.background.begin() + O, st.background.begin() + O + Pk);
        }
        spk = spk_act.data(), bg = bg_act.data(), n_act = Pk;
      }
      swap_state(s, &st);
      // Caches are allocated at a speaker's first chunk, after the swap, so that they end up in
      // the stream and not in the session. If that fails, swapping back hands whatever was
      // allocated to the stream, whose destructor releases it.
      if (!st.initialized) {
        if (vocrin_status e = init_caches(s, *m); e != VOCRIN_STATUS_OK) {
          swap_state(s, &st);
          return e;
        }
        ggml_backend_buffer_clear(s->cache.buffer, 0);
        reset_stream_decoder(s, *m);
        s->cache.att_left = hp.att_context_left;
        s->cache.att_right = hp.att_context_right;
        s->cache.channel_len = 0;
        s->cache.chunk_counter = 0;
      }
      // frames_decoded runs on across chunks, so the difference is what this step added.
      const int64_t before = s->frames_decoded;
      const vocrin_status e = stream_step(s, *m, window.data(), cols, drop, int(J - H), spk, bg, n_act);
      const int64_t decoded = s->frames_decoded - before;
      // Comes before the error check so that the session regains its own state on failure too.
      swap_state(s, &st);
      st.initialized = true;
      if (e != VOCRIN_STATUS_OK) return e;
      // Ties each newly decoded frame to its real position: in chunk 5 with N = 14 the first one
      // is frame 70, however many earlier chunks this speaker skipped.
      for (int64_t i = 0; i < decoded; ++i) st.frame_map.push_back(int32_t(O + i));
      if (s->multitalker_step_hook) {
        ParakeetSession::MultitalkerStep step;
        step.chunk = k, step.speaker = st.speaker, step.window_start = ws, step.window_frames = cols;
        step.drop = drop, step.chunk_frames = int(J - H), step.decoded = decoded, step.frame_map = st.frame_map;
        if (spk != nullptr) step.speaker_activity.assign(spk, spk + n_act), step.background_activity.assign(bg, bg + n_act);
        s->multitalker_step_hook(step);
      }
    }
    if (J >= n_frames) break;
  }
  sums->encoder += ggml_time_us() - t0;

  t0 = ggml_time_us();
  vocrin_run_params copy{};
  if (params != nullptr) std::memcpy(&copy, params, sizeof copy);
  // The caller's timestamp choice is held back here; merge_speaker_results applies it once to the
  // merged result.
  copy.timestamps = VOCRIN_TIMESTAMPS_DEFAULT;
  for (SpeakerStream& st : streams) {
    if (st.decoded.empty()) continue;
    // Token frames count only what this speaker decoded. If chunk 1 was skipped and N = 14,
    // decoded frame 14 maps to diarizer frame 28. The clamp ties an index past the end to the last
    // known frame.
    for (ParakeetToken& t : st.decoded)
      t.frame = st.frame_map[size_t(std::clamp<int64_t>(t.frame, 0, int64_t(st.frame_map.size()) - 1))];
    s->reset_result();
    // build_result works on the session, so the speaker's tokens are lent to it and the second
    // swap returns the session's own.
    std::swap(s->decoded, st.decoded);
    build_result(s, m, &copy);
    std::swap(s->decoded, st.decoded);
    out->push_back(record_of(s, st.speaker));
  }
  streams.clear();
  sums->decoder += ggml_time_us() - t0;
  return VOCRIN_STATUS_OK;
}

}  // namespace

ParakeetSession::~ParakeetSession() { cache.release(); }

// Lists the frames worth transcribing for one speaker, in windows of g frames. A window is kept
// whole if the speaker is heard in it or in the one before: T = 5, g = 2 and speech in frame 0
// alone keep 0, 1, 2, 3.
std::vector<int32_t> kept_frames(const std::vector<float>& target, int T, int g) {
  std::vector<int32_t> kept;
  if (g < 1 || T < 1) return kept;
  const int windows = (T + g - 1) / g;
  for (int i = 0; i < windows; ++i) {
    if (!(max_over(target, int64_t(std::max((i - 1) * g, 0)), std::min(T, (i + 1) * g)) > kThreshold)) continue;
    for (int j = i * g; j < std::min(T, (i + 1) * g); ++j) kept.push_back(j);
    // A kept last window adds the index T, one past the last frame: speech in frame 4 alone, with
    // T = 5 and g = 2, gives 4, 5.
    if (i == windows - 1) kept.push_back(std::min(T, (i + 1) * g));
  }
  return kept;
}

// Moves times from audio with frames cut out back to the original timeline. Q is the frame length
// in milliseconds, truncated to an integer; if that is 0, all times become 0. An empty list leaves
// the times as they are.
void map_kept_times(SpeakerResult* r, const std::vector<int32_t>& kept, double Q) {
  const int64_t Qi = int64_t(Q);
  const int64_t n = int64_t(kept.size());
  if (n < 1) return;
  // Rounds down to the frame holding v: with Q = 80 and kept = {4, 5, 10, 11}, 160 is index 2 and
  // becomes 800.
  auto start_of = [&](int64_t v) {
    return Qi == 0 ? int64_t(0) : Qi * kept[size_t(std::min(std::max<int64_t>(v, 0) / Qi, n - 1))];
  };
  // An end on a frame boundary belongs to the frame before it, hence v - 1: with the same values,
  // 160 is index 1 and becomes 80 + 80 * 5 = 480, so the segment does not stretch across the gap.
  auto end_of = [&](int64_t v) {
    return Qi == 0 ? int64_t(0) : Qi + Qi * kept[size_t(std::min((std::max<int64_t>(v, 1) - 1) / Qi, n - 1))];
  };
  for (auto& t : r->tokens) t.start_ms = start_of(t.start_ms), t.end_ms = end_of(t.end_ms);
  for (auto& w : r->words) w.start_ms = start_of(w.start_ms), w.end_ms = end_of(w.end_ms);
  for (auto& g : r->segments) g.start_ms = start_of(g.start_ms), g.end_ms = end_of(g.end_ms);
}

// Rebuilds the session's result from all speakers' segments in order of start time. Tokens and
// words are copied segment by segment, so each index that links them is shifted to its new place.
void merge_speaker_results(ParakeetSession* s, const ParakeetModel* m, const vocrin_run_params* params,
                           std::vector<SpeakerResult>& records, const float* P, int T, int M, double Q) {
  s->reset_result();
  struct Pair {
    size_t record, segment;
    int64_t start;
  };
  std::vector<Pair> pairs;
  for (size_t r = 0; r < records.size(); ++r)
    for (size_t g = 0; g < records[r].segments.size(); ++g) pairs.push_back({r, g, records[r].segments[g].start_ms});
  // The stable sort keeps record order for equal starts, which is the ascending speaker order in
  // which records were added.
  std::stable_sort(pairs.begin(), pairs.end(), [](const Pair& a, const Pair& b) { return a.start < b.start; });
  std::vector<bool> raw_added(records.size(), false);
  auto join = [](std::string* out, const std::string& part) {
    if (part.empty()) return;
    if (!out->empty()) *out += ' ';
    *out += part;
  };
  for (const Pair& p : pairs) {
    const SpeakerResult& rec = records[p.record];
    const vocrin::ResultSegment& seg = rec.segments[p.segment];
    const int32_t index = int32_t(s->segments.size());
    const int32_t W0 = int32_t(s->words.size()), T0 = int32_t(s->tokens.size());
    for (int32_t i = seg.first_token; i < seg.first_token + seg.n_tokens && i < int32_t(rec.tokens.size()); ++i) {
      vocrin::ResultToken t = rec.tokens[size_t(i)];
      t.aux2 = index;
      // Shifts by the distance the segment's words move: with first_word = 3 and W0 = 10, word 4
      // becomes 11. Negative indices mean no word and stay. first_token of the words is shifted
      // the same way below.
      if (t.word_index >= 0) t.word_index += W0 - seg.first_word;
      s->tokens.push_back(std::move(t));
    }
    for (int32_t i = seg.first_word; i < seg.first_word + seg.n_words && i < int32_t(rec.words.size()); ++i) {
      vocrin::ResultWord w = rec.words[size_t(i)];
      w.aux = index;
      w.first_token += T0 - seg.first_token;
      s->words.push_back(std::move(w));
    }
    vocrin::ResultSegment out = seg;
    out.first_word = W0;
    out.first_token = T0;
    // Speakers are stored from 1 here: speaker 0 becomes 1.
    out.aux = rec.speaker + 1;
    s->segments.push_back(std::move(out));
    join(&s->text, seg.text);
    // Raw text exists per speaker, not per segment, so it is added once, at the speaker's earliest
    // segment.
    if (!raw_added[p.record]) {
      raw_added[p.record] = true;
      join(&s->raw_text, rec.raw_text);
    }
  }
  vocrin::sortformer::append_speaker_segments(s, P, T, M, Q, kThreshold);
  // Null params count as the default kind, which resolves to the model's own capability.
  int32_t kind = params != nullptr ? params->timestamps : VOCRIN_TIMESTAMPS_DEFAULT;
  if (kind == VOCRIN_TIMESTAMPS_DEFAULT) kind = m->caps.timestamps;
  apply_timestamp_kind(s, kind);
  s->valid = true;
}

// The variable is read once per process, at the first call. Its presence alone turns the mode on,
// whatever its value.
bool multitalker_ref_bg_compat() {
  static const bool flag = std::getenv("VOCRIN_MULTITALKER_REF_BG_COMPAT") != nullptr;
  return flag;
}

// Diarizes the whole input first, picks the speakers heard at least once, transcribes each of them
// by stream or offline run, and merges the records. It needs a model loaded with an embedded
// diarizer. The mode and offline variables are read anew for each run.
vocrin_status run_multitalker(ParakeetSession* s, const ParakeetModel* m, const float* pcm, int32_t n_samples,
                              const vocrin_run_params* params) {
  if (m->diarizer == nullptr || m->diarizer_mel == nullptr || m->mel == nullptr) return VOCRIN_STATUS_INVALID_ARGUMENT;
  if (vocrin::graph::abort_requested(s)) return VOCRIN_STATUS_ABORTED;
  vocrin::debug::dump_dir_enabled();
  const char* mode = std::getenv("VOCRIN_MULTITALKER_MODE");
  // Kernel supervision is the default; only the exact value "masked" turns it off.
  const bool kernel = !(mode != nullptr && std::strcmp(mode, "masked") == 0);
  const ParakeetHParams& hp = m->hparams;
  const vocrin::sortformer::Hparams& dh = m->diarizer->diarizer.hparams;

  std::vector<float> dfeat;
  int32_t d_mels = 0, d_frames = 0;
  if (vocrin_status st = m->diarizer_mel->compute(pcm, n_samples, dfeat, &d_mels, &d_frames, 0); st != VOCRIN_STATUS_OK)
    return st;
  if (!vocrin::graph::ensure_scheduler(s)) {
    log_printf(VOCRIN_LOG_ERROR, "parakeet multitalker: ggml_backend_sched_new failed");
    return VOCRIN_STATUS_BACKEND_ERROR;
  }
  vocrin::sortformer::StreamConfig cfg = vocrin::sortformer::stream_config_for_preset(*m->diarizer, 0);
  // From here the preset is overridden so that the diarizer cuts the audio like
  // run_multitalker_streaming: the same chunk length, first chunk, cache and drop. That function
  // takes row k * N as the start of chunk k, so both sides must change together.
  cfg.chunk_len = hp.att_context_right + 1;
  cfg.left_context = 0;
  cfg.right_context = 0;
  cfg.fifo_len = 188;
  cfg.spkcache_len = 188;
  cfg.update_period = 188;
  cfg.first_chunk_len = first_chunk_frames(hp);
  StreamCacheState geometry;
  stream_geometry(hp, hp.att_context_right, &geometry);
  cfg.aligned_left_context = geometry.window - geometry.chunk_frames;
  cfg.aligned_drop = geometry.drop;
  const int64_t td = ggml_time_us();
  std::vector<float> probs;
  int rows = 0;
  // The hook stands in for the diarizer and must fill both values; the size check further down
  // applies to its output as well.
  if (s->probability_hook) {
    s->probability_hook(&probs, &rows);
  } else {
    if (s->diarizer_session == nullptr) s->diarizer_session = std::make_shared<vocrin::sortformer::SortformerSession>();
    vocrin::debug::push_scope("mt.diar");
    const vocrin_status st = vocrin::sortformer::diarize_features_streaming(
        s->diarizer_session.get(), *m->diarizer, m->backend_name, s->sched, s->n_threads, cfg, dfeat.data(), d_frames,
        d_mels, s);
    vocrin::debug::pop_scope();
    if (st != VOCRIN_STATUS_OK) return st;
    probs = s->diarizer_session->stream.probs;
    rows = s->diarizer_session->stream.rows;
  }
  const int64_t diar_us = ggml_time_us() - td;
  const int M = dh.max_speakers;
  const int Nd = dh.enc_subsampling_factor < 1 ? 8 : dh.enc_subsampling_factor;
  // Rounds up, then limits to the rows present: 1001 mel frames at factor 8 give 126, or 125 if
  // the diarizer returned 125 rows.
  const int T = std::min((d_frames + Nd - 1) / Nd, rows);
  if (M < 1 || T < 0 || probs.size() < size_t(std::max(T, 0)) * size_t(M)) return VOCRIN_STATUS_INVALID_ARGUMENT;
  if (vocrin::debug::dump_active()) {
    const int64_t shape[2] = {T, M};
    vocrin::debug::dump_host_f32("mt.diar.probs", probs.data(), int64_t(T) * M, shape, 2, "diarize");
  }
  std::vector<int32_t> active;
  for (int k = 0; k < M; ++k) {
    float best = -INFINITY;
    for (int t = 0; t < T; ++t) best = std::max(best, probs[size_t(t) * size_t(M) + size_t(k)]);
    if (best > kThreshold) active.push_back(k);
  }
  // No speaker above the threshold is a valid, empty result, not an error. The time spent on
  // diarization is still reported.
  if (active.empty()) {
    s->reset_result();
    s->valid = true;
    s->timestamp_kind = 0;
    s->phase_us[0] = 0;
    s->phase_us[1] = diar_us;
    s->phase_us[2] = 0;
    return VOCRIN_STATUS_OK;
  }
  // Milliseconds per diarizer frame: a hop of 1280 samples at 16000 Hz gives 80.
  const double Q = dh.sample_rate > 0 ? double(dh.frame_hop) * 1000.0 / double(dh.sample_rate) : 0.0;
  std::vector<SpeakerResult> records;
  Sums sums;
  if (std::getenv("VOCRIN_MULTITALKER_OFFLINE") != nullptr) {
    const int g = hp.att_context_right + 1;
    vocrin_run_params copy{};
    if (params != nullptr) std::memcpy(&copy, params, sizeof copy);
    copy.timestamps = VOCRIN_TIMESTAMPS_DEFAULT;
    for (int32_t W : active) {
      SpeakerSupervision sup;
      sup.mode = kernel ? 1 : 0;
      sup.threshold = kThreshold;
      sup.fill = kFill;
      sup.target.assign(size_t(T), 0.0f);
      sup.background.assign(size_t(T), 0.0f);
      for (int t = 0; t < T; ++t) {
        sup.target[size_t(t)] = probs[size_t(t) * size_t(M) + size_t(W)];
        for (int32_t o : active)
          if (o != W && probs[size_t(t) * size_t(M) + size_t(o)] > kThreshold) sup.background[size_t(t)] = 1.0f;
      }
      if (kernel) {
        sup.kept = kept_frames(sup.target, T, g);
        // An active speaker has a frame above the threshold, so the list is empty only if g is
        // below 1.
        if (sup.kept.empty()) continue;
      }
      s->reset_result();
      // Cleared for each speaker, so that the sums below add just this run's times.
      std::memset(s->phase_us, 0, sizeof s->phase_us);
      char scope[32];
      std::snprintf(scope, sizeof scope, "mt.spk%d", W);
      vocrin::debug::push_scope(scope);
      const vocrin_status st = run_single(s, m, pcm, n_samples, &copy, &sup);
      vocrin::debug::pop_scope();
      if (st != VOCRIN_STATUS_OK) return st;
      SpeakerResult r = record_of(s, W);
      // Masked runs have no kept list, so their times are used as they come.
      if (kernel) map_kept_times(&r, sup.kept, Q);
      records.push_back(std::move(r));
      sums.features += s->phase_us[0], sums.encoder += s->phase_us[1], sums.decoder += s->phase_us[2];
    }
  } else {
    if (vocrin_status st = run_multitalker_streaming(s, m, pcm, n_samples, params, probs.data(), T, M, active, kernel,
                                                     &records, &sums);
        st != VOCRIN_STATUS_OK)
      return st;
  }
  merge_speaker_results(s, m, params, records, probs.data(), T, M, Q);
  s->phase_us[0] = sums.features;
  // Diarization time is counted in the encoder phase.
  s->phase_us[1] = sums.encoder + diar_us;
  s->phase_us[2] = sums.decoder;
  return VOCRIN_STATUS_OK;
}

}  // namespace vocrin::parakeet
