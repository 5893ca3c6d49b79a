// Parakeet streaming: the stream entries, which dispatch on the attention style, and cache-aware
// streaming, where the encoder runs chunk by chunk over per-layer attention and convolution caches
// kept on the backend and the RNN-T decoder carries its state from chunk to chunk.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>

#include "core/backend_select.h"
#include "core/debug_dump.h"
#include "core/graph/blocks/conformer.h"
#include "core/graph/compute.h"
#include "core/graph_common.h"
#include "core/logging.h"
#include "parakeet/parakeet_family.h"

namespace vocrin::parakeet {
namespace {

// Context sizes for building graphs: 16 MiB for a chunk, 4 MiB for the one-off position
// projection.
constexpr size_t kChunkComputeBytes = 16777216;
constexpr size_t kPosProjBytes = 4194304;

// The same mapping as in the offline run: 2 is half precision, 1 is GGML_TYPE_F32 (0), anything
// else is automatic.
int32_t kv_choice(int32_t session_kv_type) {
  if (session_kv_type == 2) return GGML_TYPE_F16;
  if (session_kv_type == 1) return 0;
  return vocrin::conformer::kKvTypeAuto;
}

// Either both pointers are set or both are null, so callers need to test just s.
struct Checked {
  ParakeetSession* s = nullptr;
  const ParakeetModel* m = nullptr;
};

// Resolves the concrete session and model types and rejects a model without backends, so the
// stream entries can use the result without further tests.
Checked checked(vocrin_session* session) {
  Checked c;
  c.s = dynamic_cast<ParakeetSession*>(session);
  if (c.s == nullptr) return {};
  c.m = dynamic_cast<const ParakeetModel*>(c.s->model);
  if (c.m == nullptr || c.m->placement.backends.empty()) return {};
  return c;
}

bool streaming_style(AttContextStyle s) {
  return s == AttContextStyle::chunked_limited || s == AttContextStyle::chunked_limited_with_rc;
}

// Multiplies before dividing to keep the fraction: 1600 samples give 100000 microseconds. The rate
// is fixed at 16000 here.
int64_t us_of_samples(int64_t n) { return n * 1000000 / 16000; }

}  // namespace

// Accepts a null update, as callers may not want one. Pending time is subtracted in microseconds
// before it is cut to milliseconds, so it can differ from the reported values: 2500 received and
// 1600 committed report 2, 1 and 0.
void fill_update(const ParakeetSession* s, vocrin_stream_update* u, bool changed) {
  if (u == nullptr) return;
  u->changed = changed ? 1 : 0;
  u->revision = s->stream_revision;
  u->audio_received_ms = s->audio_received_us / 1000;
  u->audio_committed_ms = s->audio_committed_us / 1000;
  u->audio_pending_ms = (s->audio_received_us - s->audio_committed_us) / 1000;
}

namespace {

}  // namespace

// Every decoded token is final: nothing decoded from a chunk changes later.
void commit_tokens(ParakeetSession* s) {
  s->final_tokens = int32_t(s->tokens.size());
  // Words and segments stay at 0 because rebuild_stream_result leaves both lists empty.
  s->final_words = 0;
  s->final_segments = 0;
  ++s->stream_revision;
}

namespace {

// Picks first, middle and last layer without repeats: 24 layers give 0, 12 and 23, one layer gives
// just 0.
std::vector<int> dump_layers(int n_layers) {
  std::vector<int> out;
  for (int l : {0, n_layers / 2, n_layers - 1})
    if (l >= 0 && l < n_layers && std::find(out.begin(), out.end(), l) == out.end()) out.push_back(l);
  std::sort(out.begin(), out.end());
  return out;
}

void dump_cache_pair(const ParakeetSession* s, const std::vector<ggml_tensor*>& lc,
                     const std::vector<ggml_tensor*>& lt, const char* dir, const char* stage, int n_layers) {
  char name[96];
  for (int l : dump_layers(n_layers)) {
    // A tensor without a buffer has no data to read, so it is skipped along with missing layers.
    if (size_t(l) < lc.size() && lc[size_t(l)] != nullptr && lc[size_t(l)]->buffer != nullptr) {
      std::snprintf(name, sizeof name, "stream.chunk.%d.cache_lc_%s_%d", s->cache.chunk_counter, dir, l);
      vocrin::debug::dump_tensor(name, lc[size_t(l)], stage);
    }
    if (size_t(l) < lt.size() && lt[size_t(l)] != nullptr && lt[size_t(l)]->buffer != nullptr) {
      std::snprintf(name, sizeof name, "stream.chunk.%d.cache_lt_%s_%d", s->cache.chunk_counter, dir, l);
      vocrin::debug::dump_tensor(name, lt[size_t(l)], stage);
    }
  }
}

// Log-mel features over the whole audio buffer; status 1 when it is shorter than one frame.
vocrin_status features_of_buffer(ParakeetSession* s, const ParakeetModel& m, int32_t* n_mels, int32_t* n_frames) {
  const int64_t t0 = ggml_time_us();
  const vocrin_status st =
      m.mel->compute(s->audio.data(), int32_t(s->audio.size()), s->features, n_mels, n_frames, s->n_threads);
  // Adds up over the feeds of a stream, where the offline run assigns once.
  s->phase_us[0] += ggml_time_us() - t0;
  return st;
}

// A window of `cols` columns whose last `chunk` columns are mel frames D .. D + chunk - 1; absolute
// frames before 0 stay zero.
void fill_window(const ParakeetSession* s, int64_t L0, int32_t n_mels, int32_t n_frames, int cols, int chunk,
                 std::vector<float>* out) {
  out->assign(size_t(n_mels) * size_t(cols), 0.0f);
  // With 100 frames consumed, 25 columns and a chunk of 16, the window starts at frame 91 and its
  // last 16 columns are frames 100 to 115.
  const int64_t first = s->cache.consumed - (cols - chunk);
  for (int c = 0; c < cols; ++c) {
    // L0 is the absolute index of the buffer's first frame, so j is the position within the
    // features just computed. Columns outside that range keep their zeros.
    const int64_t j = first + c - L0;
    if (first + c < 0 || j < 0 || j >= n_frames) continue;
    for (int r = 0; r < n_mels; ++r)
      (*out)[size_t(r) * size_t(cols) + size_t(c)] = s->features[size_t(r) * size_t(n_frames) + size_t(j)];
  }
}

}  // namespace

// Drops the memoised position projections. The tensor pointers are cleared because they belong to
// the freed context, and a length of -1 equals no graph's length, so the next chunk refills the
// cache.
void StreamCacheState::release_pos_proj() noexcept {
  vocrin::contained_buffer_free(pos_buffer);
  if (pos_ctx != nullptr) ggml_free(pos_ctx);
  pos_buffer = nullptr;
  pos_ctx = nullptr;
  pos_proj.clear();
  pos_proj_len = -1;
}

// Frees the layer caches together with the position projections. Clearing allocated is what lets
// init_caches build them again.
void StreamCacheState::release() noexcept {
  release_pos_proj();
  vocrin::contained_buffer_free(buffer);
  if (ctx != nullptr) ggml_free(ctx);
  buffer = nullptr;
  ctx = nullptr;
  last_channel.clear(), last_time.clear(), last_k.clear(), last_v.clear();
  spare_channel.clear(), spare_time.clear(), spare_k.clear(), spare_v.clear();
  allocated = false;
}

// Accepts an extension only when its tag fits the model's attention style: one tag for cache-aware
// streaming, the other for buffered streaming.
bool ext_validate(const vocrin_model* model, int32_t kind, uint32_t tag) {
  const auto* m = dynamic_cast<const ParakeetModel*>(model);
  if (m == nullptr || kind != VOCRIN_EXT_KIND_STREAM) return false;
  const AttContextStyle style = m->hparams.att_context_style;
  return (tag == VOCRIN_EXT_PARAKEET_STREAM && style == AttContextStyle::chunked_limited) ||
         (tag == VOCRIN_EXT_PARAKEET_BUFFERED && style == AttContextStyle::chunked_limited_with_rc);
}

// Starts from the model's default context and replaces it only by a pair the model lists. The
// caller names just the right side; the left side comes with it, so a list of (70, 0) and (70, 6)
// turns a request for 6 into 70 and 6. If two pairs share a right side, the first one wins.
vocrin_status resolve_att_context(const ParakeetModel& model, const vocrin_stream_params* sp, int32_t* left,
                                  int32_t* right) {
  const ParakeetHParams& hp = model.hparams;
  *left = hp.att_context_left;
  *right = hp.att_context_right;
  const void* ext = sp != nullptr ? sp->extension : nullptr;
  // The check has to pass before the pointer is cast to the extension's struct below.
  if (vocrin_status st = vocrin_ext_check(ext, VOCRIN_EXT_PARAKEET_STREAM, 24); st != VOCRIN_STATUS_OK) return st;
  if (ext == nullptr) return VOCRIN_STATUS_OK;
  const int32_t want = static_cast<const vocrin_parakeet_stream_ext*>(ext)->att_context_right;
  if (want == -1) return VOCRIN_STATUS_OK;
  if (want < -1) {
    log_printf(VOCRIN_LOG_ERROR,
               "parakeet: att_context_right=%d is invalid; use -1 for the model default or >=0 to pick an entry from "
               "the model's training menu",
               want);
    return VOCRIN_STATUS_INVALID_ARGUMENT;
  }
  for (const auto& [l, r] : hp.att_context_size_choices)
    if (r == want) {
      *left = l;
      *right = r;
      return VOCRIN_STATUS_OK;
    }
  std::string menu;
  for (const auto& pair : hp.att_context_size_choices) menu += std::to_string(pair.second) + " ";
  log_printf(VOCRIN_LOG_ERROR, "parakeet: requested att_context_right=%d not in model's training menu; available: %s",
             want, menu.c_str());
  return VOCRIN_STATUS_INVALID_ARGUMENT;
}

// Works out in mel frames how much each chunk consumes and how much it reads. With subsampling 8,
// right context 6, 1 first frame and a cache of 9, the first chunk is 49 frames, later ones are 56
// and their window is 65.
void stream_geometry(const ParakeetHParams& hp, int32_t right, StreamCacheState* c) {
  const int32_t s = hp.subsampling_factor;
  const int32_t first = hp.sampling_frames_first >= 1 ? hp.sampling_frames_first : s;
  c->first_chunk_frames = first + s * right;
  c->chunk_frames = s + s * right;
  // P is the number of already consumed mel frames that are put before a later chunk to give the
  // subsampling its left context.
  const int32_t P = hp.pre_encode_cache_size >= 1 ? hp.pre_encode_cache_size : s + 1;
  c->first_window = c->first_chunk_frames;
  c->window = c->chunk_frames + P;
  // The first chunk has no earlier frames in front of it, so nothing is dropped from its output.
  c->first_drop = 0;
  // Encoder frames produced by the repeated columns: P = 9 and subsampling 8 give (9 - 1) / 8 + 1
  // = 2. The max avoids a division by zero.
  c->drop = hp.drop_extra_pre_encoded >= 1 ? hp.drop_extra_pre_encoded : (P - 1) / std::max(s, 1) + 1;
}

// Number of mel frames at the end of the buffer whose analysis window may reach past the audio
// received so far, rounded up. An FFT of 512 with hop 160 gives (256 + 159) / 160 = 2.
int32_t lookahead_frames(const ParakeetHParams& hp) {
  if (hp.hop_length < 1) return 0;
  return (hp.n_fft / 2 + hp.hop_length - 1) / hp.hop_length;
}

// Tests whether a stream with these options could start. The resolved values go to locals and are
// thrown away; stream_begin resolves them again.
vocrin_status stream_prepare(vocrin_session* session, const vocrin_run_params*, const vocrin_stream_params* sp) {
  const Checked c = checked(session);
  if (c.s == nullptr) return VOCRIN_STATUS_INVALID_ARGUMENT;
  const AttContextStyle style = c.m->hparams.att_context_style;
  if (!streaming_style(style)) return VOCRIN_STATUS_NOT_IMPLEMENTED;
  int32_t a = 0, b = 0, d = 0;
  if (style == AttContextStyle::chunked_limited_with_rc) return resolve_buffered_window(*c.m, sp, &a, &b, &d);
  return resolve_att_context(*c.m, sp, &a, &b);
}

// Creates the per-layer caches once and returns at once when they exist, so a later stream on the
// session reuses the memory. Clearing the contents is left to stream_begin.
vocrin_status init_caches(ParakeetSession* s, const ParakeetModel& model) {
  StreamCacheState& c = s->cache;
  if (c.allocated) return VOCRIN_STATUS_OK;
  const ParakeetHParams& hp = model.hparams;
  const int n = hp.n_layers, d = hp.d_model, Tc = hp.att_context_left;
  // A causal convolution needs the kernel size minus one earlier frames: a kernel of 9 keeps 8.
  const int k1 = hp.conv_context_left >= 0 ? hp.conv_context_left : hp.conv_kernel - 1;
  if (n < 1 || d < 1 || Tc < 1 || k1 < 1) {
    log_printf(VOCRIN_LOG_ERROR,
               "parakeet stream init_caches: degenerate sizes (n_layer=%d, d_model=%d, T_cache=%d, k-1=%d)", n, d, Tc,
               k1);
    return VOCRIN_STATUS_INVALID_ARGUMENT;
  }
  c.release();
  // Room for the headers of eight tensors per layer plus a few more. The last argument stops ggml
  // from allocating data here; the backend buffer below provides it.
  ggml_init_params ip{size_t(8 * n + 8) * ggml_tensor_overhead(), nullptr, true};
  c.ctx = ggml_init(ip);
  if (c.ctx == nullptr) {
    log_printf(VOCRIN_LOG_ERROR, "parakeet stream init_caches: ggml_init failed");
    return VOCRIN_STATUS_OUT_OF_MEMORY;
  }
  char name[64];
  auto make = [&](std::vector<ggml_tensor*>* list, int64_t ne0, int64_t ne1, const char* fmt, int i) {
    ggml_tensor* t = ggml_new_tensor_2d(c.ctx, GGML_TYPE_F32, ne0, ne1);
    if (t == nullptr) return false;
    std::snprintf(name, sizeof name, fmt, i);
    ggml_set_name(t, name);
    list->push_back(t);
    return true;
  };
  // Each cache has a spare of the same shape, because run_chunk writes the new state to the spare
  // and then swaps the two pointers.
  for (int i = 0; i < n; ++i) {
    if (!make(&c.last_channel, d, Tc, "stream.cache.last_channel.%d", i) ||
        !make(&c.last_time, k1, d, "stream.cache.last_time.%d", i) ||
        !make(&c.last_k, d, Tc, "stream.cache.last_k.%d", i) || !make(&c.last_v, d, Tc, "stream.cache.last_v.%d", i) ||
        !make(&c.spare_channel, d, Tc, "stream.cache.spare_channel.%d", i) ||
        !make(&c.spare_time, k1, d, "stream.cache.spare_time.%d", i) ||
        !make(&c.spare_k, d, Tc, "stream.cache.spare_k.%d", i) || !make(&c.spare_v, d, Tc, "stream.cache.spare_v.%d", i)) {
      // The context owns the tensors made so far, so one release undoes a half-built set.
      c.release();
      return VOCRIN_STATUS_OUT_OF_MEMORY;
    }
  }
  c.buffer = ggml_backend_alloc_ctx_tensors(c.ctx, model.backend);
  if (c.buffer == nullptr) {
    log_printf(VOCRIN_LOG_ERROR, "parakeet stream init_caches: backend buffer alloc failed");
    c.release();
    return VOCRIN_STATUS_OUT_OF_MEMORY;
  }
  c.channel_len = 0;
  c.consumed = 0;
  c.allocated = true;
  return VOCRIN_STATUS_OK;
}

// Gives the decoder a fresh LSTM state. The last token is -1 because nothing has been emitted, and
// the frame count restarts so that token times count from the new stream's start.
void reset_stream_decoder(ParakeetSession* s, const ParakeetModel& model) {
  init_stream_state(&s->lstm, int(model.decoder.layers.size()), model.decoder.H);
  s->last_token = -1;
  s->frames_decoded = 0;
  s->decoder_ready = true;
}

// Resolves the options, then resets what the previous stream left behind. The buffered style
// returns early with its own state; the cache-aware style goes on to set up caches and chunk
// geometry. An option error returns before the audio and decoded tokens are cleared.
vocrin_status stream_begin(vocrin_session* session, const vocrin_run_params* params, const vocrin_stream_params* sp) {
  const Checked c = checked(session);
  if (c.s == nullptr) return VOCRIN_STATUS_INVALID_ARGUMENT;
  ParakeetSession* s = c.s;
  const ParakeetModel& m = *c.m;
  vocrin::debug::dump_dir_enabled();
  const AttContextStyle style = m.hparams.att_context_style;
  if (!streaming_style(style)) return VOCRIN_STATUS_NOT_IMPLEMENTED;
  s->samples_fed = 0;
  if (style == AttContextStyle::chunked_limited_with_rc) {
    int32_t L = 0, C = 0, R = 0;
    if (vocrin_status st = resolve_buffered_window(m, sp, &L, &C, &R); st != VOCRIN_STATUS_OK) return st;
    // Samples per encoder frame: 8 times a hop of 160 is 1280, so a centre of 25 frames is 32000
    // samples.
    const int32_t fs = m.hparams.subsampling_factor * m.hparams.hop_length;
    BufferedStreamState& b = s->buffered;
    b = BufferedStreamState{};
    b.L = L, b.C = C, b.R = R;
    b.L_s = L * fs, b.C_s = C * fs, b.R_s = R * fs;
    b.active = true;
    s->audio.clear();
    s->decoded.clear();
    s->cache.samples_dropped = 0;
    if (params != nullptr) std::memcpy(&s->stream_run_params, params, sizeof s->stream_run_params);
    reset_stream_decoder(s, m);
    return VOCRIN_STATUS_OK;
  }
  // stream_feed and stream_finalize choose their path by this flag, so one left over from a
  // buffered stream must be cleared.
  s->buffered.active = false;
  int32_t left = 0, right = 0;
  if (vocrin_status st = resolve_att_context(m, sp, &left, &right); st != VOCRIN_STATUS_OK) return st;
  s->audio.clear();
  s->decoded.clear();
  // The copy is shallow: the language pointer in it still refers to the caller's string, which
  // run_chunk reads again for later chunks.
  if (params != nullptr) std::memcpy(&s->stream_run_params, params, sizeof s->stream_run_params);
  if (params != nullptr && params->diarize == 2 && m.diarizer_embedded)
    log_printf(VOCRIN_LOG_WARN,
               "parakeet: diarize=ON is not yet supported on the streaming API; the stream is decoded single-speaker "
               "(use vocrin_run for multitalker)");
  if (vocrin_status st = init_caches(s, m); st != VOCRIN_STATUS_OK) return st;
  // Reused caches still hold the previous stream. The attention mask hides unfilled cache columns,
  // but nothing here masks the convolution caches, so they have to start from zeros.
  ggml_backend_buffer_clear(s->cache.buffer, 0);
  StreamCacheState& cs = s->cache;
  cs.channel_len = 0;
  cs.consumed = 0;
  cs.samples_dropped = 0;
  reset_stream_decoder(s, m);
  cs.att_right = right;
  cs.att_left = left;
  // Comes before the incremental test below, which reads the geometry stored here.
  stream_geometry(m.hparams, right, &cs);
  // The incremental stages are built for the CPU kernels; dumps show each chunk's whole window.
  cs.incremental = m.weights.conv0_w != nullptr && m.backend_name.rfind("CPU", 0) == 0 &&
                   !vocrin::debug::dump_active() && incremental_pre_encode_fits(cs);
  // In a ggml convolution kernel, ne[3] is the number of output channels.
  if (cs.incremental) cs.pre.reset(m.hparams.num_mels, m.weights.conv0_w->ne[3]);
  cs.first_chunk = true;
  cs.chunk_counter = 0;
  return VOCRIN_STATUS_OK;
}

// Multiplies the position table by each layer's pos_w once and stores the results, so that chunks
// of the same length need not repeat it. s->pos_table must already hold the table for this length,
// as it does right after run_chunk has filled it. It uses the session's scheduler, which discards
// the allocation of the chunk's graph.
vocrin_status fill_pos_proj_cache(ParakeetSession* s, const ParakeetModel& model, int length) {
  const ParakeetHParams& hp = model.hparams;
  const int d = hp.d_model, H = hp.n_heads, n = hp.n_layers;
  StreamCacheState& c = s->cache;
  if (s->pos_table.size() < size_t(d) * size_t(length)) {
    log_printf(VOCRIN_LOG_ERROR, "parakeet stream: pos_proj cache fill without pos_buf (%zu < %d*%d)",
               s->pos_table.size(), length, d);
    return VOCRIN_STATUS_BACKEND_ERROR;
  }
  // The heads must divide the model width evenly, since each tensor holds d / H values per head.
  if (H < 1 || d % H != 0 || length < 1) return VOCRIN_STATUS_INVALID_ARGUMENT;
  // Releasing first also sets the stored length to -1, so an early return below never leaves a
  // length that claims valid contents.
  c.release_pos_proj();
  c.pos_proj.assign(size_t(n), nullptr);
  ggml_init_params ip{size_t(n + 2) * ggml_tensor_overhead(), nullptr, true};
  c.pos_ctx = ggml_init(ip);
  if (c.pos_ctx == nullptr) return VOCRIN_STATUS_OUT_OF_MEMORY;
  char name[64];
  for (int i = 0; i < n; ++i) {
    ggml_tensor* t = ggml_new_tensor_3d(c.pos_ctx, GGML_TYPE_F32, d / H, length, H);
    if (t == nullptr) {
      c.release_pos_proj();
      return VOCRIN_STATUS_OUT_OF_MEMORY;
    }
    std::snprintf(name, sizeof name, "stream.pos_proj.%d", i);
    ggml_set_name(t, name);
    c.pos_proj[size_t(i)] = t;
  }
  c.pos_buffer = ggml_backend_alloc_ctx_tensors(c.pos_ctx, model.backend);
  if (c.pos_buffer == nullptr) {
    c.release_pos_proj();
    return VOCRIN_STATUS_OUT_OF_MEMORY;
  }
  // A temporary context for this one graph; the results go to tensors in pos_ctx, which outlives
  // it.
  ggml_init_params tp{kPosProjBytes, nullptr, true};
  ggml_context* ctx = ggml_init(tp);
  if (ctx == nullptr) {
    c.release_pos_proj();
    return VOCRIN_STATUS_OUT_OF_MEMORY;
  }
  ggml_cgraph* g = ggml_new_graph_custom(ctx, 512, false);
  ggml_tensor* in = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, d, length);
  ggml_set_name(in, "pos_proj.pos_emb.in");
  ggml_set_input(in);
  for (int i = 0; i < n; ++i) {
    ggml_tensor* p = ggml_mul_mat(ctx, model.weights.blocks[size_t(i)].pos_w, in);  // [d, L]
    // Splits the width into heads and moves the head axis outward: [d / H, H, length] becomes [d /
    // H, length, H]. The permute only changes strides, so ggml_cont lays the data out again before
    // the copy.
    p = ggml_cont(ctx, ggml_permute(ctx, ggml_reshape_3d(ctx, p, d / H, H, length), 0, 2, 1, 3));
    ggml_build_forward_expand(g, ggml_cpy(ctx, p, c.pos_proj[size_t(i)]));
  }
  vocrin_status st = VOCRIN_STATUS_OK;
  if (!vocrin::graph::ensure_scheduler(s)) st = VOCRIN_STATUS_BACKEND_ERROR;
  if (st == VOCRIN_STATUS_OK) {
    ggml_backend_sched_reset(s->sched);
    if (!ggml_backend_sched_alloc_graph(s->sched, g)) st = VOCRIN_STATUS_OUT_OF_MEMORY;
  }
  if (st == VOCRIN_STATUS_OK) {
    ggml_backend_tensor_set(in, s->pos_table.data(), 0, size_t(d) * size_t(length) * sizeof(float));
    if (vocrin::graph::compute(s, g) != VOCRIN_STATUS_OK) st = VOCRIN_STATUS_BACKEND_ERROR;
  }
  // Reset before the context is freed, so the scheduler does not hold on to tensors that are gone.
  ggml_backend_sched_reset(s->sched);
  ggml_free(ctx);
  if (st != VOCRIN_STATUS_OK) {
    c.release_pos_proj();
    return st;
  }
  // Set last, after the compute succeeded, because a matching length is what marks the cache as
  // usable.
  c.pos_proj_len = length;
  return VOCRIN_STATUS_OK;
}

namespace {

// One chunk: over a window of mel frames, or (with `held`) over the new frames of the
// incremental pre-encode.
vocrin_status run_chunk(ParakeetSession* s, const ParakeetModel& model, const float* window, int window_frames,
                        int drop, int chunk_frames, const float* spk_activity, const float* bg_activity,
                        int n_activity, const PreEncodeStages* held, bool flush) {
  // Runs the encoder on one chunk, makes the written caches current and feeds the new frames to
  // the decoder. The progress counters move only after the decode succeeds, while the caches
  // already change before it.
  const ParakeetHParams& hp = model.hparams;
  StreamCacheState& c = s->cache;
  // Before the encoder: the streaming graph of some heads' files has nothing to stream into.
  if (model.decoder.head_kind != ParakeetHeadKind::rnnt) {
    log_printf(VOCRIN_LOG_ERROR, "parakeet stream: streaming decode requires an RNN-T head; this model's head is not RNN-T");
    return VOCRIN_STATUS_NOT_IMPLEMENTED;
  }
  const int64_t t0 = ggml_time_us();
  // The previous chunk's output tensor belongs to the context that is reset next.
  s->forget_encoder_output();
  if (!vocrin::graph::reset_compute_ctx(s, kChunkComputeBytes)) {
    log_printf(VOCRIN_LOG_ERROR, "parakeet stream: ggml_init compute_ctx failed");
    return VOCRIN_STATUS_OUT_OF_MEMORY;
  }
  const bool dumping = vocrin::debug::dump_active();
  char name[96];
  if (dumping) {
    const int64_t shape[2] = {hp.num_mels, window_frames};
    std::snprintf(name, sizeof name, "stream.chunk.%d.mel_in", c.chunk_counter);
    vocrin::debug::dump_host_f32(name, window, int64_t(hp.num_mels) * window_frames, shape, 2, "streaming.mel_in");
    dump_cache_pair(s, c.last_channel, c.last_time, "in", "streaming.cache_in", hp.n_layers);
  }
  EncoderCacheIO io;
  io.channel_in = c.last_channel;
  io.time_in = c.last_time;
  io.k_in = c.last_k;
  io.v_in = c.last_v;
  io.pos_proj = c.pos_proj;
  io.pos_proj_len = c.pos_proj_len;
  // New state goes to the spare tensors, so the graph can read the old caches while it writes the
  // new ones.
  io.channel_to = c.spare_channel, io.time_to = c.spare_time, io.k_to = c.spare_k, io.v_to = c.spare_v;
  // Speaker masks need both activity tracks; one alone is ignored.
  const bool masks = spk_activity != nullptr && bg_activity != nullptr;
  ParakeetEncoderGraph eg;
  PreEncodeStep pre;
  build_stream_encoder_graph(&eg, s->compute_ctx, model.weights, hp, window_frames, drop, &io, kv_choice(s->kv_type),
                             model.backend_name.c_str(), masks, held, flush, held != nullptr ? &pre : nullptr);
  if (eg.final_out == nullptr || eg.graph == nullptr || eg.mel_in == nullptr) return VOCRIN_STATUS_GGUF_LOAD_ERROR;
  if (!vocrin::graph::ensure_scheduler(s)) {
    log_printf(VOCRIN_LOG_ERROR, "parakeet stream: sched_new failed");
    return VOCRIN_STATUS_BACKEND_ERROR;
  }
  ggml_backend_sched_reset(s->sched);
  if (!ggml_backend_sched_alloc_graph(s->sched, eg.graph)) {
    log_printf(VOCRIN_LOG_ERROR, "parakeet stream: alloc_graph failed");
    return VOCRIN_STATUS_OUT_OF_MEMORY;
  }
  ggml_backend_tensor_set(eg.mel_in, window, 0, size_t(hp.num_mels) * size_t(window_frames) * sizeof(float));
  // The incremental path feeds back the frames that three convolution stages kept from the
  // previous call, since its window holds new frames only.
  if (held != nullptr)
    for (size_t i = 0; i < 3; ++i)
      ggml_backend_tensor_set(pre.held_in[i], held->held[i].data(), 0, held->held[i].size() * sizeof(float));
  if (masks && eg.spk_mask_in != nullptr) {
    const int T = int(eg.spk_mask_in->ne[1]);
    // Clamps the count to the mask length and never below 0. Frames beyond it keep the defaults of
    // target active and background silent.
    const int k = std::min(std::max(n_activity, 0), T);
    std::vector<float> spk(size_t(T), 1.0f), bg(size_t(T), 0.0f);
    std::copy(spk_activity, spk_activity + k, spk.begin());
    std::copy(bg_activity, bg_activity + k, bg.begin());
    ggml_backend_tensor_set(eg.spk_mask_in, spk.data(), 0, spk.size() * sizeof(float));
    if (eg.bg_mask_in != nullptr) ggml_backend_tensor_set(eg.bg_mask_in, bg.data(), 0, bg.size() * sizeof(float));
  }
  const int Tc = hp.att_context_left;
  // Keys cover the cache columns followed by the new frames, queries just the frames being
  // encoded, so T_kv is the larger by the cache length.
  const int T_kv = int(eg.chunked_mask_in->ne[0]), T_q = int(eg.chunked_mask_in->ne[1]);
  if (eg.pos_emb_in != nullptr) {
    // The first table row is the largest distance, from the last query back to the oldest key: 77
    // keys start at position 76.
    fill_pos_table(&s->pos_table, hp.d_model, int(eg.pos_emb_in->ne[1]), T_kv - 1);
    ggml_backend_tensor_set(eg.pos_emb_in, s->pos_table.data(), 0, size_t(ggml_nelements(eg.pos_emb_in)) * sizeof(float));
  }
  {
    // Same chunk rule as the offline mask, but with a row per new frame. With a cache of 70, 7 new
    // frames and right context 6, row 0 is key 70 in chunk 10, so keys 0 to 76 fall within its
    // reach when the left context is 70.
    std::vector<float> mask(size_t(T_kv) * size_t(T_q), -INFINITY);
    if (c.att_right >= 0) {
      const int X = c.att_right + 1, leftchunks = c.att_left / X;
      for (int r = 0; r < T_q; ++r) {
        const int k = T_kv - T_q + r, chunk = k / X;
        const int start = std::max(chunk - leftchunks, 0) * X, end = (chunk + 1) * X;
        // The cache fills from its end, so its valid columns are the last channel_len ones. With
        // an empty cache of 70 the range starts at 70 and the first chunk sees only itself.
        for (int u = std::max(start, Tc - c.channel_len); u < std::min(end, T_kv); ++u)
          mask[size_t(r) * size_t(T_kv) + size_t(u)] = 0.0f;
      }
    }
    ggml_backend_tensor_set(eg.chunked_mask_in, mask.data(), 0, mask.size() * sizeof(float));
  }
  if (eg.prompt_one_hot_in != nullptr) {
    const char* lang = s->stream_run_params.language;
    // Looked up for each chunk, so an unknown language is reported by the first chunk that runs
    // and not by stream_begin.
    const int id = lookup_prompt_id(hp, lang);
    if (id < 0) {
      log_printf(VOCRIN_LOG_ERROR, "parakeet stream: language %s%s%s not in prompt dictionary",
                 lang != nullptr ? "\"" : "", lang != nullptr ? lang : "<null>", lang != nullptr ? "\"" : "");
      return VOCRIN_STATUS_UNSUPPORTED_LANGUAGE;
    }
    const int P = int(eg.prompt_one_hot_in->ne[0]), T = int(eg.prompt_one_hot_in->ne[1]);
    std::vector<float> oh;
    if (!fill_prompt_one_hot(&oh, P, T, 1, {id})) {
      log_printf(VOCRIN_LOG_ERROR, "parakeet stream: prompt_id %d out of range [0, %d)", id, P);
      return VOCRIN_STATUS_GGUF_LOAD_ERROR;
    }
    ggml_backend_tensor_set(eg.prompt_one_hot_in, oh.data(), 0, oh.size() * sizeof(float));
  }
  vocrin::set_backend_threads(s->sched, s->n_threads);
  ggml_status raw = GGML_STATUS_SUCCESS;
  vocrin_status st = vocrin::graph::compute(s, eg.graph, &raw);
  if (st == VOCRIN_STATUS_ABORTED) return st;
  if (st != VOCRIN_STATUS_OK) {
    log_printf(VOCRIN_LOG_ERROR, "parakeet stream: graph_compute failed (%d)", int(raw));
    return VOCRIN_STATUS_BACKEND_ERROR;
  }
  // The cache columns are not part of the output: 77 keys with a cache of 70 leave 7 new frames.
  const int T = T_kv - Tc, d = int(eg.final_out->ne[0]);
  s->encoder_out.resize(size_t(d) * size_t(T));
  ggml_backend_tensor_get(eg.final_out, s->encoder_out.data(), 0, s->encoder_out.size() * sizeof(float));
  if (dumping) {
    std::snprintf(name, sizeof name, "stream.chunk.%d.enc_out", c.chunk_counter);
    const int64_t one[1] = {d}, two[2] = {T, d};
    vocrin::debug::dump_host_f32(name, s->encoder_out.data(), int64_t(s->encoder_out.size()), T == 1 ? one : two,
                                 T == 1 ? 1 : 2, "streaming.enc_out");
    dump_cache_pair(s, io.channel_out, io.time_out, "out", "streaming.cache_out", hp.n_layers);
  }
  // If the graph returned keys and values, those are carried over and the channel cache is left as
  // it is.
  const bool kv_mode = !io.k_out.empty() && io.k_out[0] != nullptr;
  struct Pair {
    ggml_tensor* from;
    ggml_tensor** to;
    ggml_tensor** spare;
  };
  std::vector<Pair> pairs;
  for (size_t l = 0; l < size_t(hp.n_layers); ++l) {
    // Returns the address of the slot in the vector, not the tensor, so that the swap below
    // changes the cache lists themselves. A missing slot gives null and is skipped.
    auto at = [l](std::vector<ggml_tensor*>& v) { return l < v.size() && v[l] != nullptr ? &v[l] : nullptr; };
    if (kv_mode) {
      pairs.push_back({io.k_out[l], at(c.last_k), at(c.spare_k)});
      pairs.push_back({io.v_out[l], at(c.last_v), at(c.spare_v)});
    } else {
      pairs.push_back({io.channel_out[l], at(c.last_channel), at(c.spare_channel)});
    }
    pairs.push_back({io.time_out[l], at(c.last_time), at(c.spare_time)});
    // Looks at the pairs just added for this layer, three with keys and values, otherwise two.
    // Testing them for every layer before the first swap prevents a failure from leaving some
    // layers on the new chunk and others on the old.
    for (size_t k = pairs.size() - (kv_mode ? 3 : 2); k < pairs.size(); ++k) {
      const Pair& p = pairs[k];
      if (p.to != nullptr && (p.from == nullptr || p.from->buffer == nullptr || p.from->data == nullptr)) {
        log_printf(VOCRIN_LOG_ERROR,
                   "parakeet stream: cache_out unallocated at layer %d (att_context_right=%d) \xE2\x80\x94 builder bug",
                   int(l), c.att_right);
        return VOCRIN_STATUS_BACKEND_ERROR;
      }
    }
  }
  // The chunk wrote its spare caches: they become the last ones (other outputs are copied).
  for (const Pair& p : pairs) {
    if (p.to == nullptr) continue;
    // When the output is the spare tensor itself, exchanging two pointers updates the cache
    // without moving data.
    if (p.spare != nullptr && p.from == *p.spare) std::swap(*p.to, *p.spare);
    else ggml_backend_tensor_copy(p.from, *p.to);
  }
  // Reads the three stages' leftover frames back to host memory, since the graph's tensors do not
  // last until the next chunk, and replaces the old state only when the set is complete.
  if (held != nullptr) {
    PreEncodeStages next;
    for (size_t i = 0; i < 3; ++i) {
      ggml_tensor* t = pre.held_out[i];
      next.frames[i] = int32_t(t->ne[i == 0 ? 1 : 2]);  // time outermost
      next.held[i].resize(size_t(ggml_nelements(t)));
      ggml_backend_tensor_get(t, next.held[i].data(), 0, next.held[i].size() * sizeof(float));
    }
    c.pre = std::move(next);
  }
  // Grows by the new frames until the cache is full: 7, 14 and so on up to 70, where it stays.
  c.channel_len = std::min(c.channel_len + T, Tc);
  s->phase_us[1] += ggml_time_us() - t0;
  // Has to follow the reads and cache updates above, because filling the projection cache resets
  // the scheduler that holds this graph. A failure is just logged: the length stays at -1 and the
  // next chunk tries again.
  if (eg.pos_emb_in != nullptr && int(eg.pos_emb_in->ne[1]) != c.pos_proj_len) {
    const vocrin_status ps = fill_pos_proj_cache(s, model, int(eg.pos_emb_in->ne[1]));
    if (ps != VOCRIN_STATUS_OK)
      log_printf(VOCRIN_LOG_ERROR,
                 "parakeet stream: pos_proj cache fill failed (%s) \xE2\x80\x94 continuing without memoization",
                 vocrin_status_string(ps));
  }
  if (dumping) {
    std::snprintf(name, sizeof name, "stream.chunk.%d.channel_len", c.chunk_counter);
    const float v = float(c.channel_len);
    const int64_t one[1] = {1};
    vocrin::debug::dump_host_f32(name, &v, 1, one, 1, "streaming.channel_len");
  }
  ++c.chunk_counter;
  const int64_t td = ggml_time_us();
  // The LSTM state and last token carry over between chunks, and frames_decoded gives the number
  // of encoder frames that came before this one.
  st = decode_rnnt_stream(model.decoder, s->encoder_out.data(), T, d, &s->lstm, &s->last_token, s->frames_decoded,
                          s->n_threads, &s->decoded);
  s->phase_us[2] += ggml_time_us() - td;
  if (st != VOCRIN_STATUS_OK) return st;
  // Two different units: frames_decoded counts encoder frames and consumed counts mel frames, so a
  // chunk may add 7 to one and 56 to the other.
  s->frames_decoded += T;
  c.consumed += chunk_frames;
  return VOCRIN_STATUS_OK;
}

}  // namespace

vocrin_status stream_step(ParakeetSession* s, const ParakeetModel& model, const float* window, int window_frames,
                          int drop, int chunk_frames, const float* spk_activity, const float* bg_activity,
                          int n_activity) {
  // Runs the whole window through the encoder, including the repeated columns, whose output is
  // removed through drop.
  return run_chunk(s, model, window, window_frames, drop, chunk_frames, spk_activity, bg_activity, n_activity, nullptr,
                   false);
}

vocrin_status stream_step_incremental(ParakeetSession* s, const ParakeetModel& model, const float* frames, int n_new,
                                      bool flush) {
  // The new frames are both the window and the amount consumed. Nothing is dropped, because the
  // kept convolution frames take the place of the repeated columns.
  return run_chunk(s, model, frames, n_new, 0, n_new, nullptr, nullptr, 0, &s->cache.pre, flush);
}

// Builds the result anew from all tokens decoded so far, not just the latest chunk's. It makes no
// words or segments, so the timestamp kind is token.
void rebuild_stream_result(ParakeetSession* s, const ParakeetModel& model) {
  s->tokens.clear();
  s->words.clear();
  s->segments.clear();
  s->text.clear();
  // With nothing decoded the result is marked invalid, so callers do not read an empty one as
  // finished text.
  if (s->decoded.empty()) {
    s->valid = false;
    s->timestamp_kind = 0;
    return;
  }
  const bool keep = (s->stream_run_params.flags & VOCRIN_RUN_FLAG_KEEP_CONTROL_TOKENS) != 0;
  std::vector<int32_t> kept, all;
  build_tokens(s, &model, keep, &kept, &all);
  std::string text = model.tok.decode(kept.data(), kept.size());
  normalize_spaces(&text);
  s->text = std::move(text);
  s->raw_text = model.tok.decode(all.data(), all.size());
  // The buffered path limits times to the audio received: with 1000 ms fed, a token at 960 to 1040
  // ends at 1000. The start is limited by the new end, so it cannot come after it.
  if (s->buffered.active) {
    const int64_t fed_ms = s->audio_received_us / 1000;
    for (vocrin::ResultToken& t : s->tokens) {
      t.end_ms = std::min(t.end_ms, fed_ms);
      t.start_ms = std::min(t.start_ms, t.end_ms);
    }
  }
  s->valid = true;
  s->timestamp_kind = VOCRIN_TIMESTAMPS_TOKEN;
}

// Appends the audio, then runs as many chunks as the buffer allows; the rest waits for the next
// call. Features are computed again over the buffer each time, which is why old samples are cut
// away at the end.
vocrin_status stream_feed(vocrin_session* session, const float* pcm, int32_t n, vocrin_stream_update* update) {
  auto* ps = dynamic_cast<ParakeetSession*>(session);
  // Tested before the audio is appended, so a call aborted here adds no samples.
  if (ps != nullptr && vocrin::graph::abort_requested(ps)) return VOCRIN_STATUS_ABORTED;
  const Checked c = checked(session);
  if (c.s == nullptr || pcm == nullptr || n < 0) return VOCRIN_STATUS_INVALID_ARGUMENT;
  ParakeetSession* s = c.s;
  const ParakeetModel& m = *c.m;
  s->audio.insert(s->audio.end(), pcm, pcm + n);
  s->samples_fed += n;
  // Derived from the running total and not added up per feed, which would lose fractions: three
  // single samples give 187 microseconds, not three times 62.
  s->audio_received_us = us_of_samples(s->samples_fed);
  if (m.mel == nullptr) return VOCRIN_STATUS_INVALID_ARGUMENT;
  if (s->buffered.active) return buffered_feed(s, m, update);

  const ParakeetHParams& hp = m.hparams;
  StreamCacheState& cs = s->cache;
  const size_t before = s->decoded.size();
  int32_t n_mels = 0, n_frames = 0;
  vocrin_status st = features_of_buffer(s, m, &n_mels, &n_frames);
  // A buffer still too short for one frame is normal at the start of a stream, so it is reported
  // as success without change.
  if (st == VOCRIN_STATUS_INVALID_ARGUMENT) {
    fill_update(s, update, false);
    return VOCRIN_STATUS_OK;
  }
  if (st != VOCRIN_STATUS_OK) return st;
  // Exact, because samples are dropped in whole hops further down.
  const int64_t L0 = cs.samples_dropped / hp.hop_length;
  const int32_t A = lookahead_frames(hp);
  std::vector<float> window;
  for (;;) {
    if (vocrin::graph::abort_requested(s)) return VOCRIN_STATUS_ABORTED;
    const int chunk = cs.first_chunk ? cs.first_chunk_frames : cs.chunk_frames;
    // Waits for the chunk plus the lookahead, as the last frames could still change with more
    // audio. With 49 frames consumed, a chunk of 56 and a lookahead of 2, it needs 107 frames.
    if (L0 + n_frames - cs.consumed < int64_t(chunk) + A) break;
    const int cols = cs.incremental ? chunk : cs.first_chunk ? cs.first_window : cs.window;
    const int drop = cs.first_chunk ? cs.first_drop : cs.drop;
    fill_window(s, L0, n_mels, n_frames, cols, chunk, &window);
    // Cleared only after the sizes above have been read for the first chunk.
    cs.first_chunk = false;
    st = cs.incremental ? stream_step_incremental(s, m, window.data(), chunk, false)
                        : stream_step(s, m, window.data(), cols, drop, chunk, nullptr, nullptr, 0);
    if (st != VOCRIN_STATUS_OK) return st;
  }
  // The result is rebuilt and the revision raised only when new tokens appeared; chunks of silence
  // may add none.
  const bool changed = s->decoded.size() != before;
  if (changed) {
    rebuild_stream_result(s, m);
    commit_tokens(s);
  }
  // Keep what later windows read: P cache columns before frame D, with half an analysis window.
  const int64_t P = cs.window - cs.chunk_frames;
  // First sample still needed, counted from the stream's start. With 105 frames consumed, P = 9,
  // hop 160 and an FFT of 512, it is 160 * 96 - 256 = 15104.
  const int64_t O = int64_t(hp.hop_length) * (cs.consumed - P) - hp.n_fft / 2;
  if (O > cs.samples_dropped) {
    // Rounded down to whole hops so that the remaining frames stay on the same grid and L0 remains
    // exact: 15104 cuts 15040 samples.
    const int64_t cut = int64_t(hp.hop_length) * ((O - cs.samples_dropped) / hp.hop_length);
    if (cut > 0 && cut <= int64_t(s->audio.size())) {
      s->audio.erase(s->audio.begin(), s->audio.begin() + cut);
      cs.samples_dropped += cut;
    }
  }
  // Converts consumed mel frames to time: 100 frames of hop 160 at 16000 are one second.
  s->audio_committed_us = cs.consumed * 1000000 * hp.hop_length / hp.sample_rate;
  fill_update(s, update, changed);
  return VOCRIN_STATUS_OK;
}

// Encodes what is left as one last chunk of any length, without holding back the lookahead frames
// since no more audio will come, and then marks the result as final.
vocrin_status stream_finalize(vocrin_session* session, vocrin_stream_update* update) {
  const Checked c = checked(session);
  if (c.s == nullptr || c.m->mel == nullptr) return VOCRIN_STATUS_INVALID_ARGUMENT;
  ParakeetSession* s = c.s;
  const ParakeetModel& m = *c.m;
  if (s->buffered.active) return buffered_finalize(s, m, update);
  const ParakeetHParams& hp = m.hparams;
  StreamCacheState& cs = s->cache;
  const size_t before = s->decoded.size();
  if (!s->audio.empty()) {
    int32_t n_mels = 0, n_frames = 0;
    vocrin_status st = features_of_buffer(s, m, &n_mels, &n_frames);
    // Audio too short for a frame is not an error here; there is simply nothing more to encode.
    if (st != VOCRIN_STATUS_OK && st != VOCRIN_STATUS_INVALID_ARGUMENT) return st;
    if (st == VOCRIN_STATUS_OK) {
      const int64_t L0 = cs.samples_dropped / hp.hop_length;
      const int64_t w = L0 + n_frames - cs.consumed;
      if (w > 0) {
        // If no chunk has run yet, there are no earlier frames to put in front.
        const int cache_cols = cs.first_chunk ? 0 : cs.window - cs.chunk_frames;
        const int drop = cs.first_chunk ? cs.first_drop : cs.drop;
        std::vector<float> window;
        // The incremental pre-encode where it gives the window's frames, with the stream's end padding.
        const bool inc = cs.incremental && window_encoder_frames(cs.consumed - cache_cols, cache_cols + int(w), drop) ==
                                               incremental_encoder_frames(cs.consumed, cs.consumed + w, true);
        const int cols = inc ? int(w) : cache_cols + int(w);
        fill_window(s, L0, n_mels, n_frames, cols, int(w), &window);
        cs.first_chunk = false;
        st = inc ? stream_step_incremental(s, m, window.data(), int(w), true)
                 : stream_step(s, m, window.data(), cols, drop, int(w), nullptr, nullptr, 0);
        if (st != VOCRIN_STATUS_OK) return st;
      }
    }
  }
  // Also rebuilds when no valid result exists, so that an empty stream ends with cleared fields.
  if (s->decoded.size() != before || !s->valid) rebuild_stream_result(s, m);
  // Sets the pending time to 0, even for samples too few to form a frame.
  s->audio_committed_us = s->audio_received_us;
  s->final_tokens = int32_t(s->tokens.size());
  s->final_words = int32_t(s->words.size());
  s->final_segments = int32_t(s->segments.size());
  ++s->stream_revision;
  // Unlike in stream_feed, the changed flag tells whether the stream has a valid result, not
  // whether this call added tokens.
  fill_update(s, update, s->valid);
  return VOCRIN_STATUS_OK;
}

// Discards the buffered audio and its sample count. The caches, decoder state and decoded tokens
// stay until stream_begin resets them.
void stream_reset(vocrin_session* session) {
  auto* s = dynamic_cast<ParakeetSession*>(session);
  if (s == nullptr) return;
  s->audio.clear();
  s->samples_fed = 0;
}

}  // namespace vocrin::parakeet
