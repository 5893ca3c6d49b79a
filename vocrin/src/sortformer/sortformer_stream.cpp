// The chunked diarization pass: chunks of features behind a speaker cache and a FIFO of recent
// frames, the FIFO and cache update after each chunk, the cache compression and the segments.
#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <mutex>
#include <numeric>

#include "core/debug_dump.h"
#include "core/logging.h"
#include "sortformer/sortformer.h"
#include "sortformer/sortformer_chunk.h"

namespace vocrin::sortformer {
namespace {

// Natural logarithm of 2. The cache scores are logarithms, so adding this doubles the value behind
// a score.
constexpr float kLn2 = 0.6931472f;

// Lengths are in encoder output rows, not feature frames; chunk_bounds() multiplies by the
// subsampling factor where it needs frames.
struct Preset {
  const char* name;
  int32_t chunk, right, fifo, period, cache;
};
// The order matters: preset numbers 1 to 3 index the first three rows, so a new row belongs at the
// end.
constexpr Preset kPresets[] = {
    {"very_high_latency", 340, 40, 40, 300, 188},
    {"high_latency", 124, 1, 124, 124, 188},
    {"low_latency", 6, 7, 188, 144, 188},
    {"small", 20, 1, 10, 20, 24},
};

// Leaves left_context alone, so a preset keeps the value set before it.
void apply(StreamConfig* c, const Preset& p) {
  c->chunk_len = p.chunk;
  c->right_context = p.right;
  c->fifo_len = p.fifo;
  c->update_period = p.period;
  c->spkcache_len = p.cache;
}

// An integer from the start of `name`'s value; unset, empty, without digits or negative: untouched.
void env_int(const char* name, int32_t* field) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return;
  const char* p = v;
  while (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r' || *p == '\f' || *p == '\v') ++p;
  if (*p == '+' || *p == '-') ++p;
  // Without a digit strtoll() would return 0, which would look like a real setting and overwrite
  // the field. Text after the digits is ignored: "12abc" reads as 12.
  if (*p < '0' || *p > '9') return;
  errno = 0;
  const long long n = std::strtoll(v, nullptr, 10);
  if (n < 0) {
    log_printf(VOCRIN_LOG_WARN, "sortformer streaming: %s=%s is negative, ignored", name, v);
    return;
  }
  *field = int32_t(uint32_t(uint64_t(n)));
}

// A session without a callback cannot be aborted. The flag is set in the session as well, so the
// abort stays visible after the return.
bool aborted(vocrin_session* s) {
  if (s == nullptr || s->abort_callback == nullptr) return false;
  if (!s->abort_callback(s->abort_user_data)) return false;
  s->aborted = 1;
  return true;
}

// Closes the debug scope on early returns too. The open flag lets pop() be called ahead of the
// destructor without closing the scope twice.
struct Scope {
  explicit Scope(const char* name) { vocrin::debug::push_scope(name); }
  ~Scope() { pop(); }
  void pop() {
    if (open) vocrin::debug::pop_scope();
    open = false;
  }
  bool open = true;
};

// Score descending, then index ascending.
struct Better {
  const float* score;
  bool operator()(int64_t a, int64_t b) const {
    // The index breaks ties, so equal scores have a fixed order and partial_sort() picks the same
    // frames on each run.
    if (score[a] != score[b]) return score[a] > score[b];
    return a < b;
  }
};

}  // namespace

// Later sources win: the file's values, the preset number, the preset named in the environment,
// then the single variables. Preset 3 with VOCRIN_SORTFORMER_STREAM_FIFO_LEN=50 gives chunks of 6
// rows and a FIFO of 50.
StreamConfig stream_config(const Hparams& hp, uint32_t preset) {
  StreamConfig c;
  c.chunk_len = hp.stream_chunk_len > 0 ? hp.stream_chunk_len : 188;
  c.left_context = 1;
  c.right_context = 1;
  // Has no fallback like its neighbours, because 0 is a valid length here.
  c.fifo_len = hp.stream_fifo_len;
  c.spkcache_len = hp.stream_spkcache_len > 0 ? hp.stream_spkcache_len : 188;
  c.update_period = hp.stream_spkcache_update_period > 0 ? hp.stream_spkcache_update_period : 188;
  if (preset >= 1 && preset <= 3) apply(&c, kPresets[preset - 1]);
  // A name that matches no row leaves the configuration as it is.
  if (const char* name = std::getenv("VOCRIN_SORTFORMER_STREAM_PRESET"); name != nullptr && *name != '\0')
    for (const Preset& p : kPresets)
      if (std::strcmp(name, p.name) == 0) {
        apply(&c, p);
        break;
      }
  env_int("VOCRIN_SORTFORMER_STREAM_CHUNK_LEN", &c.chunk_len);
  env_int("VOCRIN_SORTFORMER_STREAM_FIFO_LEN", &c.fifo_len);
  env_int("VOCRIN_SORTFORMER_STREAM_SPKCACHE_LEN", &c.spkcache_len);
  env_int("VOCRIN_SORTFORMER_STREAM_UPDATE_PERIOD", &c.update_period);
  env_int("VOCRIN_SORTFORMER_STREAM_RC", &c.right_context);
  env_int("VOCRIN_SORTFORMER_STREAM_LC", &c.left_context);
  return c;
}

// Works out which feature frames chunk k reads when its new frames start at s, and how many output
// rows at each side are context. With sub 8, chunk 6, left 1, right 7, N 1000 and s 48, it reads
// frames 40 to 152, which make 14 rows; trimming 1 and 7 leaves the 6 new ones, and the next chunk
// starts at 96.
ChunkBounds chunk_bounds(const StreamConfig& c, int sub, int N, int s, int k) {
  ChunkBounds b;
  // In this mode the first chunk has a length of its own, and later ones reach back by a fixed
  // number of frames. No trims are set; the drop count is passed on to the chunk step instead.
  if (c.first_chunk_len > 0) {
    if (k == 0) {
      b.begin = 0;
      b.end = std::min(N, c.first_chunk_len);
    } else {
      b.begin = std::max(s - c.aligned_left_context, 0);
      b.end = int(std::min<int64_t>(N, int64_t(s) + int64_t(c.chunk_len) * sub));
      b.drop = c.aligned_drop;
    }
    b.next = b.end;
    return b;
  }
  // The context shrinks at the edges of the recording: there is none on the left at s = 0 and none
  // on the right once end reaches N. The products are taken in 64 bits because the lengths can
  // come from the environment.
  const int left = int(std::min<int64_t>(s, int64_t(c.left_context) * sub));
  const int end = int(std::min<int64_t>(N, int64_t(s) + int64_t(c.chunk_len) * sub));
  const int right = int(std::min<int64_t>(N - end, int64_t(c.right_context) * sub));
  b.begin = s - left;
  b.end = end + right;
  b.trim_left = (left + sub / 2) / sub;
  // Rounds up, so a right context cut short by the end of the recording still has its partial row
  // trimmed: 3 frames count as 1 row.
  b.trim_right = (right + sub - 1) / sub;
  // Excludes the right context, so the next chunk reads those frames again as its own.
  b.next = end;
  return b;
}

// Prepares for a new recording. Work buffers such as the position table are not touched, so their
// memory can be reused between runs.
void reset_stream_state(StreamState* st, int D) {
  st->cache_emb.clear();
  st->cache_probs.clear();
  st->cache_rows = 0;
  st->cache_probs_valid = false;
  st->fifo_emb.clear();
  st->fifo_probs.clear();
  st->fifo_rows = 0;
  // Zeros of the full width D, because the cache compression copies D values from here even if no
  // silent row has been seen yet.
  st->silence_mean.assign(size_t(std::max(D, 0)), 0.0f);
  st->silence_count = 0;
  st->probs.clear();
  st->rows = 0;
  st->compressions = 0;
}

// Replaces the whole state, work buffers included, unlike reset_stream_state().
void destroy_stream_state(StreamState* st) {
  if (st == nullptr) return;
  *st = StreamState{};
}

// Raises the k best rows of each speaker by scale * ln 2, about 1.39 for a scale of 2. If fewer
// than k rows are eligible, excluded ones may be picked too, but adding to minus infinity changes
// nothing.
void boost_top_scores(std::vector<float>& scores, int rows, int S, int k, float scale) {
  if (k < 1 || rows < 1) return;
  const int n = std::min(k, rows);
  std::vector<float> col(static_cast<size_t>(rows));
  std::vector<int64_t> idx(static_cast<size_t>(rows));
  for (int j = 0; j < S; ++j) {
    // The ranking uses a copy of the column, so idx holds plain row numbers and the scores can be
    // changed afterwards.
    for (int i = 0; i < rows; ++i) col[size_t(i)] = scores[size_t(i) * size_t(S) + size_t(j)];
    std::iota(idx.begin(), idx.end(), int64_t(0));
    std::partial_sort(idx.begin(), idx.begin() + n, idx.end(), Better{col.data()});
    for (int e = 0; e < n; ++e) scores[size_t(idx[size_t(e)]) * size_t(S) + size_t(j)] += scale * kLn2;
  }
}

// Each speaker's share of the cache, less its silence rows, is scaled by three rates. A cache of
// 188 rows, 4 speakers and 3 silence rows give 47 - 3 = 44, so a rate of 0.5 yields 22. The result
// can be negative when the share is smaller than the silence rows; boost_top_scores() then does
// nothing.
CompressQuotas compress_quotas(const StreamConfig& cfg, int S) {
  const int K = cfg.spkcache_len, Z = cfg.silence_frames_per_speaker;
  const float q = float((S > 0 ? K / S : 0) - Z);
  CompressQuotas c;
  c.min_positive = int(std::floor(cfg.min_pos_rate * q));
  c.strong = int(std::floor(cfg.strong_boost_rate * q));
  c.weak = int(std::floor(cfg.weak_boost_rate * q));
  return c;
}

// Shrinks the cache from N rows to K. It scores each pair of speaker and frame, favours the best
// and newest, takes the top K pairs, and rebuilds the cache grouped by speaker. A frame can be
// taken once for each of several speakers, and places without a usable frame are filled with the
// mean silence embedding.
void compress_speaker_cache(StreamState* st, const StreamConfig& cfg, int S, int D) {
  const int N = st->cache_rows, K = cfg.spkcache_len, Z = cfg.silence_frames_per_speaker;
  const float ninf = -std::numeric_limits<float>::infinity(), pinf = std::numeric_limits<float>::infinity();
  const CompressQuotas quotas = compress_quotas(cfg, S);
  const int min_pos = quotas.min_positive, strong = quotas.strong, weak = quotas.weak;
  const float* p = st->cache_probs.data();
  const float t = cfg.score_floor;
  std::vector<float> score(size_t(N) * size_t(S));
  for (int i = 0; i < N; ++i) {
    float base = 0.0f;
    for (int j = 0; j < S; ++j) base += std::log(std::max(1.0f - p[size_t(i) * S + j], t));
    for (int j = 0; j < S; ++j) {
      const float pij = p[size_t(i) * S + j];
      // Amounts to ln(2 * p_j * product of (1 - p) over the other speakers), so it is positive
      // when speaker j is probably talking alone. For two speakers, 0.9 and 0.1 give ln 1.62 =
      // 0.48 for the first, while 0.9 and 0.9 give ln 0.18 = -1.71. The floor t keeps the
      // logarithms finite at probabilities of 0 and 1.
      float sc = base + (std::log(std::max(pij, t)) - std::log(std::max(1.0f - pij, t))) + kLn2;
      if (!(pij > 0.5f)) sc = ninf;
      score[size_t(i) * S + j] = sc;
    }
  }
  for (int j = 0; j < S; ++j) {
    int positive = 0;
    for (int i = 0; i < N; ++i) positive += score[size_t(i) * S + j] > 0.0f ? 1 : 0;
    // A speaker with enough clear rows loses the overlapped ones. One with too few keeps them,
    // since they may be the only trace of that speaker.
    if (positive < min_pos) continue;
    for (int i = 0; i < N; ++i)
      if (p[size_t(i) * S + j] > 0.5f && !(score[size_t(i) * S + j] > 0.0f)) score[size_t(i) * S + j] = ninf;
  }
  // Popped FIFO rows are appended at the end, so the rows from K on are the newest.
  if (cfg.newest_boost > 0.0f && K < N)
    for (int i = K; i < N; ++i)
      for (int j = 0; j < S; ++j) score[size_t(i) * S + j] += cfg.newest_boost;
  // Strong comes before weak, and a row chosen by both passes gains 3 ln 2, about 2.08.
  boost_top_scores(score, N, S, strong, 2.0f);
  boost_top_scores(score, N, S, weak, 1.0f);

  // Each speaker gets Z extra places after its N frames. They keep the value plus infinity, so
  // they rank ahead of finite scores and reserve silence rows for that speaker.
  const int64_t R = int64_t(N) + std::max(Z, 0);
  std::vector<float> flat(size_t(S) * size_t(R), pinf);
  for (int j = 0; j < S; ++j)
    for (int i = 0; i < N; ++i) flat[size_t(j) * size_t(R) + size_t(i)] = score[size_t(i) * S + j];
  std::vector<int64_t> idx(flat.size());
  std::iota(idx.begin(), idx.end(), int64_t(0));
  const size_t taken = std::min(idx.size(), size_t(std::max(K, 0)));
  std::partial_sort(idx.begin(), idx.begin() + ptrdiff_t(taken), idx.end(), Better{flat.data()});
  std::vector<int64_t> sel(size_t(std::max(K, 0)), int64_t(cfg.disabled_index));
  for (size_t e = 0; e < taken; ++e)
    if (flat[size_t(idx[e])] != ninf) sel[e] = idx[e];
  // Flat indices are speaker * R + frame, so ascending order puts speakers one after another, with
  // time running forward within each and the silence places after its real frames.
  std::sort(sel.begin(), sel.end());

  std::vector<int32_t> frame(sel.size(), 0);
  std::vector<uint8_t> disabled(sel.size(), 0);
  for (size_t e = 0; e < sel.size(); ++e) {
    // The remainder gives back the frame. With N 200 and R 203, index 410 is frame 4 of speaker
    // index 2, while index 201 lies past the real frames and is a silence place.
    const int64_t i = sel[e] == cfg.disabled_index ? R : sel[e] % R;
    if (i >= N) disabled[e] = 1;
    else frame[e] = int32_t(i);
  }
  std::vector<float> emb(sel.size() * size_t(D)), probs(sel.size() * size_t(S), 0.0f);
  for (size_t e = 0; e < sel.size(); ++e) {
    float* er = emb.data() + e * size_t(D);
    if (disabled[e]) {
      // The probabilities of such a row stay 0 for each speaker.
      std::copy(st->silence_mean.begin(), st->silence_mean.begin() + D, er);
      continue;
    }
    std::copy_n(st->cache_emb.data() + size_t(frame[e]) * size_t(D), D, er);
    std::copy_n(p + size_t(frame[e]) * size_t(S), S, probs.data() + e * size_t(S));
  }
  // Must come before the new vectors are moved in, since p still points into the old cache_probs.
  if (vocrin::debug::dump_active()) {
    const char* flag = std::getenv("VOCRIN_SORTFORMER_COMPRESS_DUMP");
    if (flag != nullptr && *flag != '\0') {
      char name[64];
      const int c = st->compressions;
      int64_t shape_in[2] = {S, N}, shape_k[1] = {K}, shape_out[2] = {S, K};
      std::snprintf(name, sizeof name, "compress.%03d.input_preds", c);
      vocrin::debug::dump_host_f32(name, p, int64_t(N) * S, shape_in, 2, "compress");
      std::vector<float> fi(frame.begin(), frame.end()), dis(disabled.begin(), disabled.end());
      std::snprintf(name, sizeof name, "compress.%03d.frame_idx", c);
      vocrin::debug::dump_host_f32(name, fi.data(), K, shape_k, 1, "compress");
      std::snprintf(name, sizeof name, "compress.%03d.is_disabled", c);
      vocrin::debug::dump_host_f32(name, dis.data(), K, shape_k, 1, "compress");
      std::snprintf(name, sizeof name, "compress.%03d.spkcache_preds", c);
      vocrin::debug::dump_host_f32(name, probs.data(), int64_t(K) * S, shape_out, 2, "compress");
    }
  }
  st->compressions += 1;
  st->cache_emb = std::move(emb);
  st->cache_probs = std::move(probs);
  // The cache is full after this even if few frames were usable, because silence rows make up the
  // difference.
  st->cache_rows = K;
}

// Takes in one chunk's results. probs has the rows of the cache, the FIFO and the chunk in that
// order; emb has the T chunk rows alone. The l and r context rows are left out, the remaining w
// join the FIFO, and an overfull FIFO hands its oldest rows to the cache.
void streaming_update(StreamState* st, const StreamConfig& cfg, int S, int D, const float* emb, int T,
                      const float* probs, int l, int r) {
  const int c = st->cache_rows, f = st->fifo_rows, w = T - l - r;
  const size_t s = size_t(S), d = size_t(D);
  // The FIFO frames were scored again in this step, so the new probabilities replace the old ones.
  st->fifo_probs.assign(probs + size_t(c) * s, probs + size_t(c + f) * s);
  const float* chunk = probs + size_t(c + f + l) * s;
  st->fifo_emb.insert(st->fifo_emb.end(), emb + size_t(l) * d, emb + size_t(T - r) * d);
  st->fifo_probs.insert(st->fifo_probs.end(), chunk, chunk + size_t(w) * s);
  int fifo = f + w;
  if (fifo > cfg.fifo_len) {
    // Pops at least a whole update period, so the cache is not rebuilt after each chunk. With a
    // FIFO limit of 188 and a period of 144, 194 rows lose 144 and keep 50; the outer minimum
    // stops at what the FIFO holds.
    const int pop = std::min(std::max(cfg.update_period, fifo - cfg.fifo_len), fifo);
    int silent = 0;
    std::vector<double> sum(d, 0.0);
    for (int i = 0; i < pop; ++i) {
      float total = 0.0f;
      for (int j = 0; j < S; ++j) total += st->fifo_probs[size_t(i) * s + size_t(j)];
      // A row counts as silent if the probabilities of its speakers add up to less than the
      // threshold.
      if (!(total < cfg.silence_threshold)) continue;
      ++silent;
      for (size_t x = 0; x < d; ++x) sum[x] += st->fifo_emb[size_t(i) * d + x];
    }
    if (silent > 0) {
      const int64_t n = st->silence_count + silent;
      // Running mean over the silent rows so far, weighted by count: a mean of 10 rows joined by 5
      // new ones is divided by 15. The sums use double to limit rounding loss.
      for (size_t x = 0; x < d; ++x)
        st->silence_mean[x] =
            float((sum[x] + double(st->silence_mean[x]) * double(st->silence_count)) / double(std::max<int64_t>(n, 1)));
      st->silence_count = n;
    }
    st->cache_emb.insert(st->cache_emb.end(), st->fifo_emb.begin(), st->fifo_emb.begin() + ptrdiff_t(size_t(pop) * d));
    // Kept because cache_rows grows next, while probs covers just the rows the cache had during
    // this step.
    const int c_old = st->cache_rows;
    // Until the first overflow no probabilities are stored with the cache. From then on they
    // travel with their rows and are not replaced by later scores.
    if (st->cache_probs_valid)
      st->cache_probs.insert(st->cache_probs.end(), st->fifo_probs.begin(),
                             st->fifo_probs.begin() + ptrdiff_t(size_t(pop) * s));
    st->cache_rows += pop;
    if (st->cache_rows > cfg.spkcache_len) {
      if (!st->cache_probs_valid) {
        // At the first overflow the older cache rows take their probabilities from the current
        // step.
        st->cache_probs.assign(probs, probs + size_t(c_old) * s);
        st->cache_probs.insert(st->cache_probs.end(), st->fifo_probs.begin(),
                               st->fifo_probs.begin() + ptrdiff_t(size_t(pop) * s));
        st->cache_probs_valid = true;
      }
      st->fifo_emb.erase(st->fifo_emb.begin(), st->fifo_emb.begin() + ptrdiff_t(size_t(pop) * d));
      st->fifo_probs.erase(st->fifo_probs.begin(), st->fifo_probs.begin() + ptrdiff_t(size_t(pop) * s));
      fifo -= pop;
      compress_speaker_cache(st, cfg, S, D);
    } else {
      st->fifo_emb.erase(st->fifo_emb.begin(), st->fifo_emb.begin() + ptrdiff_t(size_t(pop) * d));
      st->fifo_probs.erase(st->fifo_probs.begin(), st->fifo_probs.begin() + ptrdiff_t(size_t(pop) * s));
      fifo -= pop;
    }
  }
  st->fifo_rows = fifo;
  // The output gets the chunk's rows as scored now; later scores for the same frames in the FIFO
  // do not change it. chunk points into the caller's array, so the erasures above leave it valid.
  st->probs.insert(st->probs.end(), chunk, chunk + size_t(w) * s);
  st->rows += w;
}

// Runs the chunks in order, since each one is scored behind the cache and FIFO that
// streaming_update() left. The result is st->probs with st->rows rows; zero frames give success
// with an empty result.
vocrin_status stream_diarize(StreamState* st, const Hparams& hp, const vocrin::conformer::EncoderHParams& enc,
                             const DiarizerWeights& w, const std::string& backend, ggml_backend_sched_t sched,
                             int n_threads, const StreamConfig& cfg, const float* features, int n_mels, int N,
                             vocrin_session* session) {
  const int sub = enc.subsampling_factor, D = enc.d_model, S = hp.max_speakers;
  if (st == nullptr || sub < 1 || features == nullptr || sched == nullptr || cfg.chunk_len < 1)
    return VOCRIN_STATUS_INVALID_ARGUMENT;
  reset_stream_state(st, D);
  // The mode with a separate first chunk length sets no trims, so it cannot be combined with
  // context rows.
  if (cfg.first_chunk_len > 0 && (cfg.left_context != 0 || cfg.right_context != 0))
    return VOCRIN_STATUS_INVALID_ARGUMENT;
  if (N < 1) return VOCRIN_STATUS_OK;

  ChunkStep step(hp, enc, w, backend, sched, n_threads, max_chunk_rows(cfg, sub));
  int s = 0;
  for (int k = 0; s < N; ++k) {
    // Checked between chunks. Rows finished before the abort remain in st.
    if (aborted(session)) return VOCRIN_STATUS_ABORTED;
    const ChunkBounds b = chunk_bounds(cfg, sub, N, s, k);
    // Advanced before the chunk runs, so the continue below still moves on. With a chunk length
    // and a factor of at least 1, it grows each time.
    s = b.next;
    if (b.end - b.begin < 1) break;
    Scope scope("stream.chunk");
    int rows = 0;
    const vocrin_status st_chunk = step.run(st, features, n_mels, N, b, &rows);
    if (st_chunk != VOCRIN_STATUS_OK) return st_chunk;
    // Closed here so that dumps made by the cache compression do not fall under the chunk's scope.
    scope.pop();
    if (rows == 0) continue;
    streaming_update(st, cfg, S, D, st->chunk_emb.data(), rows, st->step_probs.data(), b.trim_left, b.trim_right);
  }
  return VOCRIN_STATUS_OK;
}

// Joins consecutive rows above the threshold into segments, one speaker after another, so the list
// is ordered by time only within a speaker. With 80 ms rows, active rows 5 to 7 give 400 to 640
// ms: the end is the start of the first inactive row.
void append_speaker_segments(vocrin_session* s, const float* probs, int rows, int S, double ms, float threshold) {
  if (s == nullptr || probs == nullptr || rows < 1) return;
  // Rounds from the row number and not from a running sum, so rounding errors do not build up over
  // a long recording.
  auto at = [ms](int64_t r) { return int64_t(std::llround(double(r) * ms)); };
  for (int j = 0; j < S; ++j) {
    int a = -1;
    // Goes one past the last row, which counts as inactive and closes a segment still open at the
    // end.
    for (int i = 0; i <= rows; ++i) {
      const bool active = i < rows && probs[size_t(i) * size_t(S) + size_t(j)] > threshold;
      if (active && a < 0) a = i;
      if (!active && a >= 0) {
        vocrin::ResultSpeakerSegment seg;
        seg.start_ms = at(a);
        seg.end_ms = at(i);
        // Speaker numbers in the results start at 1.
        seg.speaker = j + 1;
        // The bit pattern of a quiet NaN, so aux holds no usable number; copying the bits sets
        // exactly this pattern.
        const uint32_t nan_bits = 0x7fc00000u;
        std::memcpy(&seg.aux, &nan_bits, sizeof seg.aux);
        s->speaker_segments.push_back(seg);
        a = -1;
      }
    }
  }
}

}  // namespace vocrin::sortformer
