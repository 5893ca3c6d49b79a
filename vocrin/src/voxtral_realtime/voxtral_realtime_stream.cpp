// The Voxtral realtime native stream: each pass turns only the new audio into mel frames, runs the
// convolution front and the encoder on them against carried caches, and decodes one token per new
// audio position through a ring of the decoder's window; finalize pads like an offline run.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "core/debug_dump.h"
#include "core/graph/compute.h"
#include "core/graph_common.h"
#include "core/logging.h"
#include "voxtral_realtime/voxtral_realtime.h"

namespace vocrin::voxtral_realtime {
namespace {

// Transcribes audio that arrives in chunks: a feed appends samples to the session's stream state
// and, once enough have gathered, runs a pass that carries them through mel frames and encoder
// rows to tokens and a replaced text result. The stages count in absolute positions over one
// signal, left padding followed by the fed audio, and counters such as dropped, mel_used,
// slot_base and embed_base map those positions to what is still held in memory. Begin must come
// first, since it sets the delay, both caches and the conditioning that the passes use. Finalize
// runs the same pass with right padding added.
constexpr size_t kMiB = 1024 * 1024;
// The attention masks are added to the scores before the softmax: zero leaves a slot visible,
// negative infinity gives it no weight.
const ggml_fp16_t kOpen = ggml_fp32_to_fp16(0.0f);
const ggml_fp16_t kShut = ggml_fp32_to_fp16(-std::numeric_limits<float>::infinity());

// The dynamic cast yields null both for a null session and for a session of another model family,
// so the entry points below turn either into an invalid-argument status.
Session* checked(vocrin_session* session) {
  auto* s = dynamic_cast<Session*>(session);
  if (s == nullptr || s->model == nullptr || s->model->placement.backends.empty()) return nullptr;
  return s;
}

const Model* model_of(const Session* s) { return static_cast<const Model*>(s->model); }

// The result is used as a divisor, so a missing or senseless rate becomes 1 rather than 0.
int64_t rate_of(const Model* m) { return m->hparams.fe.sample_rate < 2 ? 1 : m->hparams.fe.sample_rate; }

// The delay and interval of the stream parameters' extension: 0, 14 or 1.
vocrin_status read_extension(const vocrin_stream_params* sp, const Model* m, int32_t* delay, int32_t* interval) {
  *delay = m->hparams.time.default_num_delay_tokens;
  *interval = 1000;
  // With no extension the model's own delay and a 1000 ms interval stand.
  const void* ext = sp != nullptr ? sp->extension : nullptr;
  if (ext == nullptr) return VOCRIN_STATUS_OK;
  if (vocrin_status st = vocrin_ext_check(ext, VOCRIN_EXT_VOXTRAL_REALTIME, 24); st != VOCRIN_STATUS_OK) return st;
  vocrin_voxtral_realtime_stream_ext e;
  // Copying the bytes avoids reading the caller's untyped memory through a struct pointer; it must
  // follow the check of kind and size.
  std::memcpy(&e, ext, sizeof e);
  const int32_t n = e.num_delay_tokens;
  // In both fields -1 means keep the default. A delay may be 1 to 15 or 30, so 0 and 16 are
  // refused, while an interval of 0 is accepted and lets every feed attempt a pass.
  if (!(n == -1 || n == 30 || (n >= 1 && n <= 15)) || e.process_interval_ms < -1) return VOCRIN_STATUS_INVALID_ARGUMENT;
  if (n >= 0) *delay = n;
  if (e.process_interval_ms >= 0) *interval = e.process_interval_ms;
  return VOCRIN_STATUS_OK;
}

// Starts an empty context for the next graph. Tensors of the graph built before it must not be
// used afterwards, so callers copy outputs to host vectors or the stream state first.
bool fresh_context(Session* s, size_t bytes) {
  if (graph::reset_compute_ctx(s, bytes)) return true;
  log_printf(VOCRIN_LOG_ERROR, "voxtral_realtime: compute context allocation failed — out of memory.");
  return false;
}

// Runs a graph once. The callback fills the inputs, and it is called only after allocation because
// the input tensors have no memory before that. If given, compute_us grows by the compute time
// alone, leaving out allocation and upload.
template <class SetInputs>
vocrin_status run_stream_graph(Session* s, ggml_cgraph* g, SetInputs&& set, int64_t* compute_us = nullptr) {
  if (!graph::ensure_scheduler(s)) return VOCRIN_STATUS_BACKEND_ERROR;
  ggml_backend_sched_reset(s->sched);
  if (!ggml_backend_sched_alloc_graph(s->sched, g)) {
    log_printf(VOCRIN_LOG_ERROR, "voxtral_realtime: stream graph allocation failed — out of memory.");
    return VOCRIN_STATUS_OUT_OF_MEMORY;
  }
  set();
  set_backend_threads(s->sched, s->n_threads);
  graph::Lap lap;
  ggml_status raw = GGML_STATUS_SUCCESS;
  const vocrin_status st = graph::compute(s, g, &raw);
  if (compute_us != nullptr) *compute_us += lap();
  if (st == VOCRIN_STATUS_BACKEND_ERROR) log_printf(VOCRIN_LOG_ERROR, "voxtral_realtime: stream graph compute failed (%d)", int(raw));
  return st;
}

// Replaces the whole result with one segment holding all the text so far; nothing is appended to
// earlier segments.
void set_text_result(Session* s, const std::string& text, int64_t end_ms) {
  s->text = text;
  s->timestamp_kind = 0;
  s->valid = true;
  ResultSegment seg;
  seg.text = text;
  seg.end_ms = end_ms;
  s->segments = {seg};
}

// Returns the counters and carried data to the start of a stream. It leaves n_delay, interval_ms,
// dump and the encoder cache alone, so stream_begin sets those itself after this call.
void reset_state(Session* s, const Model* m) {
  Session::Stream& t = s->stream;
  t.pcm.clear();
  t.dropped = t.fed = 0;
  t.retained_at_pass = 0;
  t.enc_used = 0;
  t.slot_base = t.frames_made = 0;
  // Zeros stand for the two mel frames and the one first-layer output that would come before the
  // start, so the first chunk has the same input shapes as later ones.
  t.conv0.assign(size_t(2) * size_t(m->hparams.enc.num_mel_bins), 0.0f);
  t.conv1.assign(size_t(m->hparams.enc.d_model), 0.0f);
  t.mel_used = 0;
  t.embeds.clear();
  t.embed_base = t.n_tokens = 0;
  // -1 marks the total as unknown; only a final pass computes it.
  t.total_tokens = -1;
  t.prefilled = t.done = false;
  t.next_pos = t.last = 0;
  t.generated.clear();
  t.mel_us = t.conv_us = t.enc_us = t.enc_compute_us = t.dec_us = 0;
}

// The convolution front over J new mel frames (frame-major in `mel`), then the encoder in pieces.
vocrin_status encode_new(Session* s, const Model* m, const float* mel, int32_t J) {
  const Hparams& hp = m->hparams;
  Session::Stream& t = s->stream;
  const int64_t M = hp.enc.num_mel_bins, D = hp.enc.d_model, H = hp.dec.hidden_size;
  const int32_t R = hp.proj.downsample_factor, W = hp.enc.sliding_window;
  graph::Lap lap;
  if (!fresh_context(s, 64 * kMiB)) return VOCRIN_STATUS_OUT_OF_MEMORY;
  const EmbedderChunkGraph eg = build_embedder_chunk_graph(s->compute_ctx, m->weights, hp, J);
  if (eg.graph == nullptr) return VOCRIN_STATUS_GGUF_LOAD_ERROR;
  if (vocrin_status st = run_stream_graph(s, eg.graph, [&] {
        ggml_backend_tensor_set(eg.mel, mel, 0, size_t(J) * size_t(M) * sizeof(float));
        ggml_backend_tensor_set(eg.conv0_cache, t.conv0.data(), 0, t.conv0.size() * sizeof(float));
        ggml_backend_tensor_set(eg.conv1_cache, t.conv1.data(), 0, t.conv1.size() * sizeof(float));
      });
      st != VOCRIN_STATUS_OK)
    return st;
  // The front halves the frame rate, so J mel frames give J / 2 encoder frames. J must be even and
  // at least 2; stream_process passes a multiple of twice the downsample factor.
  std::vector<float> frames(size_t(J / 2) * size_t(D));
  ggml_backend_tensor_get(eg.out, frames.data(), 0, frames.size() * sizeof(float));
  // The last two mel frames become the left context of the next chunk. This and the conv1 cache
  // change only after the graph has succeeded.
  std::copy_n(mel + size_t(J - 2) * size_t(M), size_t(2) * size_t(M), t.conv0.begin());
  ggml_backend_tensor_get(eg.conv1_next, t.conv1.data(), 0, t.conv1.size() * sizeof(float));
  t.mel_used += J;
  t.conv_us += lap();

  for (int32_t done = 0; done < J / 2;) {
    if (graph::abort_requested(s)) return VOCRIN_STATUS_ABORTED;
    const int32_t n_new = std::min(J / 2 - done, kEncoderPiece);
    // Slots are filled in order, so when the next piece does not fit, the newest W at most are
    // moved to the front. For example, with W = 750 and 1400 slots used, 750 are kept and
    // slot_base rises by 650. The sum slot_base + enc_used equals frames_made before and after,
    // which is what lets the mask find each slot's frame.
    if (t.enc_used + n_new > t.enc_kv.n_ctx) {
      const int32_t keep = std::min(W, t.enc_used);
      compact_encoder_cache(s, m, keep, t.enc_used);
      t.slot_base += t.enc_used - keep;
      t.enc_used = keep;
    }
    if (!fresh_context(s, 256 * kMiB)) return VOCRIN_STATUS_OUT_OF_MEMORY;
    const int32_t w = t.enc_used, read_len = w + n_new;
    const EncoderChunkGraph cg =
        build_encoder_chunk_graph(s->compute_ctx, m->weights, hp, t.enc_kv, n_new, w, read_len, s->encoder_use_flash);
    if (cg.graph == nullptr) return VOCRIN_STATUS_GGUF_LOAD_ERROR;
    if (vocrin_status st = run_stream_graph(
            s, cg.graph,
            [&] {
              ggml_backend_tensor_set(cg.embed, frames.data() + size_t(done) * size_t(D), 0,
                                      size_t(n_new) * size_t(D) * sizeof(float));
              std::vector<int32_t> pos(static_cast<size_t>(n_new));
              std::vector<ggml_fp16_t> mask(size_t(read_len) * size_t(n_new), kShut);
              for (int32_t i = 0; i < n_new; ++i) {
                // Positions stay absolute over the whole stream, so moving cache slots does not
                // change them.
                const int64_t q = t.frames_made + i;
                pos[size_t(i)] = int32_t(q);
                for (int32_t j = 0; j < read_len; ++j) {
                  const int64_t k = t.slot_base + j;
                  // Slot j holds frame slot_base + j. A frame sees itself and the W - 1 frames
                  // before it: with W = 4, frame 10 sees frames 7 to 10. Later frames of the same
                  // piece stay shut, as do older ones still in the cache.
                  if (k <= q && q - k < W) mask[size_t(i) * size_t(read_len) + size_t(j)] = kOpen;
                }
              }
              ggml_backend_tensor_set(cg.positions, pos.data(), 0, pos.size() * sizeof(int32_t));
              ggml_backend_tensor_set(cg.mask, mask.data(), 0, mask.size() * sizeof(ggml_fp16_t));
            },
            &t.enc_compute_us);
        st != VOCRIN_STATUS_OK)
      return st;
    // R encoder frames make one decoder row, so n_new has to be a multiple of R or the remainder
    // would yield no row.
    const size_t rows = size_t(n_new / R);
    const size_t at = t.embeds.size();
    t.embeds.resize(at + rows * size_t(H));
    ggml_backend_tensor_get(cg.proj_out, t.embeds.data() + at, 0, rows * size_t(H) * sizeof(float));
    t.enc_used += n_new;
    t.frames_made += n_new;
    t.n_tokens += int64_t(rows);
    done += n_new;
  }
  t.enc_us += lap();
  return VOCRIN_STATUS_OK;
}

// Runs the fixed prompt, one bos and then pads, with the first P audio rows added to its
// embeddings. It needs at least P rows in embeds. The logits give the token that decode_new feeds
// in at position P.
vocrin_status prefill(Session* s, const Model* m) {
  Session::Stream& t = s->stream;
  const int32_t P = 1 + kLeftPadTokens + t.n_delay;
  const int64_t H = m->hparams.dec.hidden_size;
  if (graph::abort_requested(s)) return VOCRIN_STATUS_ABORTED;
  ggml_backend_buffer_clear(s->kv.buffer, 0);
  if (!fresh_context(s, 64 * kMiB)) return VOCRIN_STATUS_OUT_OF_MEMORY;
  causal_lm::PrefillSpec spec;
  spec.T = spec.A = P;
  spec.audio = causal_lm::AudioRows::add;
  spec.flash = s->decoder_use_flash;
  const causal_lm::PrefillGraph pg =
      causal_lm::build_prefill_graph(s->compute_ctx, conditioned_decoder(s->compute_ctx, s, m), s->kv, spec);
  if (pg.graph == nullptr) return VOCRIN_STATUS_GGUF_LOAD_ERROR;
  std::vector<int32_t> prompt(static_cast<size_t>(P), m->pad);
  prompt[0] = m->bos;
  if (vocrin_status st = run_stream_graph(s, pg.graph, [&] {
        ggml_backend_tensor_set(pg.ids, prompt.data(), 0, prompt.size() * sizeof(int32_t));
        // Rows are dropped only once next_pos has moved past them, and it is still 0 here, so
        // embed_base is 0 and row 0 is the first one held.
        ggml_backend_tensor_set(pg.audio, t.embeds.data() + size_t(0 - t.embed_base) * size_t(H), 0,
                                size_t(P) * size_t(H) * sizeof(float));
        std::vector<int32_t> pos(static_cast<size_t>(P));
        for (int32_t i = 0; i < P; ++i) pos[size_t(i)] = i;
        ggml_backend_tensor_set(pg.positions, pos.data(), 0, pos.size() * sizeof(int32_t));
        std::vector<ggml_fp16_t> mask(size_t(P) * size_t(P));
        causal_lm::prefill_mask(mask.data(), P, P, 0);
        ggml_backend_tensor_set(pg.mask, mask.data(), 0, mask.size() * sizeof(ggml_fp16_t));
      });
      st != VOCRIN_STATUS_OK)
    return st;
  std::vector<float> logits(size_t(ggml_nelements(pg.logits)));
  ggml_backend_tensor_get(pg.logits, logits.data(), 0, logits.size() * sizeof(float));
  t.last = causal_lm::greedy_token(logits.data(), logits.size());
  t.generated.push_back(t.last);
  t.next_pos = P;
  t.prefilled = true;
  return VOCRIN_STATUS_OK;
}

// Builds and allocates one single-step graph and reruns it for each position, changing only the
// inputs. The token from one step is the input of the next, together with the audio row at that
// position.
vocrin_status decode_new(Session* s, const Model* m, bool final) {
  Session::Stream& t = s->stream;
  const Hparams& hp = m->hparams;
  const int64_t H = hp.dec.hidden_size;
  const int32_t n_kv = s->kv.n_ctx, Wdec = hp.dec.sliding_window, cap = hp.dec.max_position_embeddings;
  if (!fresh_context(s, 64 * kMiB)) return VOCRIN_STATUS_OUT_OF_MEMORY;
  const causal_lm::StepGraph g = causal_lm::build_step_graph(s->compute_ctx, conditioned_decoder(s->compute_ctx, s, m),
                                                             s->kv, n_kv, s->decoder_use_flash, true);
  if (g.graph == nullptr) return VOCRIN_STATUS_GGUF_LOAD_ERROR;
  if (!graph::ensure_scheduler(s)) return VOCRIN_STATUS_BACKEND_ERROR;
  ggml_backend_sched_reset(s->sched);
  if (!ggml_backend_sched_alloc_graph(s->sched, g.graph)) {
    log_printf(VOCRIN_LOG_ERROR, "voxtral_realtime: stream step graph allocation failed — out of memory.");
    return VOCRIN_STATUS_OUT_OF_MEMORY;
  }
  set_backend_threads(s->sched, s->n_threads);
  // On a final pass the count derived from the padded length also bounds the decoding; otherwise
  // it goes as far as there are audio rows.
  const int64_t limit = final && t.total_tokens >= 0 ? std::min(t.total_tokens, t.n_tokens) : t.n_tokens;
  const int64_t end = std::min<int64_t>(cap, limit);
  std::vector<ggml_fp16_t> mask(static_cast<size_t>(n_kv));
  while (!t.done && t.next_pos < end) {
    if (graph::abort_requested(s)) return VOCRIN_STATUS_ABORTED;
    const int32_t p = t.next_pos;
    std::fill(mask.begin(), mask.end(), kShut);
    // Opens the last Wdec positions, p included, at their places in the ring. With Wdec and n_kv
    // both 8 and p = 10, positions 3 to 10 are open, and p is written to row 2, replacing position
    // 2, which has just left the window. This needs n_kv to be at least Wdec, which stream_begin
    // ensures.
    for (int32_t q = std::max(p - Wdec, -1) + 1; q <= p; ++q) mask[size_t(q % n_kv)] = kOpen;
    const int64_t row = p % n_kv;
    ggml_backend_tensor_set(g.id, &t.last, 0, sizeof(int32_t));
    ggml_backend_tensor_set(g.audio, t.embeds.data() + size_t(p - t.embed_base) * size_t(H), 0, size_t(H) * sizeof(float));
    ggml_backend_tensor_set(g.position, &p, 0, sizeof(int32_t));
    ggml_backend_tensor_set(g.row, &row, 0, sizeof(int64_t));
    ggml_backend_tensor_set(g.mask, mask.data(), 0, mask.size() * sizeof(ggml_fp16_t));
    if (vocrin_status st = graph::compute(s, g.graph); st != VOCRIN_STATUS_OK) {
      if (st == VOCRIN_STATUS_BACKEND_ERROR) log_printf(VOCRIN_LOG_ERROR, "voxtral_realtime: stream graph compute failed (8)");
      return st;
    }
    int32_t next = 0;
    ggml_backend_tensor_get(g.argmax, &next, 0, sizeof(int32_t));
    t.last = next;
    t.next_pos = p + 1;
    // The end token stops decoding for the rest of the stream and is kept out of the text.
    if (next == m->eos) t.done = true;
    else t.generated.push_back(next);
  }
  // Audio rows remain but the position cap is reached. The truncated flag keeps the warning from
  // being repeated on later passes.
  if (cap < limit && !t.done && t.next_pos >= cap && !s->truncated) {
    s->truncated = 1;
    log_printf(VOCRIN_LOG_WARN,
               "voxtral_realtime: output truncated at the %d-token context cap before end-of-stream; transcript may be "
               "incomplete.",
               cap);
  }
  return VOCRIN_STATUS_OK;
}

// Unset, empty and "0" all mean off; any other value turns the timing log on.
bool timing_requested() {
  const char* v = std::getenv("VOCRIN_VOXTRAL_REALTIME_STREAM_TIMING");
  return v != nullptr && v[0] != '\0' && std::strcmp(v, "0") != 0;
}

void log_timing(const Session* s, const Model* m) {
  const Session::Stream& t = s->stream;
  const double mel = double(t.mel_us) / 1000.0, conv = double(t.conv_us) / 1000.0, enc = double(t.enc_us) / 1000.0,
               comp = double(t.enc_compute_us) / 1000.0, dec = double(t.dec_us) / 1000.0, sum = mel + conv + enc + dec;
  // Guards the shares against a division by zero when no time was measured.
  auto pct = [&](double x) { return sum > 0.0 ? 100.0 * x / sum : 0.0; };
  log_printf(VOCRIN_LOG_DEBUG,
             "[stream-timing] mel=%.0fms (%.1f%%)  conv=%.0fms (%.1f%%)  enc=%.0fms (%.1f%%) [compute=%.0f overhead=%.0f]  "
             "dec=%.0fms (%.1f%%)  sum=%.0fms",
             mel, pct(mel), conv, pct(conv), enc, pct(enc), comp, enc - comp, dec, pct(dec), sum);
  const size_t rows = t.embeds.size() / size_t(std::max(m->hparams.dec.hidden_size, 1));
  log_printf(VOCRIN_LOG_DEBUG, "[stream-mem] retained PCM=%zu samples (%.1fs)  audio-embeds=%zu frames  (vs %d total tokens)",
             t.pcm.size(), double(t.pcm.size()) / double(rate_of(m)), rows, int(t.n_tokens));
}

// Fills the caller's optional update. A final update reports all fed audio as both received and
// committed, so 24000 samples at 16000 Hz give 1500 ms for each; otherwise the session's
// microsecond counters are used and changed is left as stream_feed set it.
void fill_times(const Session* s, const Model* m, vocrin_stream_update* u, bool final) {
  if (u == nullptr) return;
  const Session::Stream& t = s->stream;
  const int64_t rate = rate_of(m);
  if (final) {
    u->changed = 1;
    u->audio_received_ms = u->audio_committed_ms = t.fed * 1000 / rate;
  } else {
    u->audio_received_ms = s->audio_received_us / 1000;
    u->audio_committed_ms = s->audio_committed_us / 1000;
  }
  u->audio_pending_ms = 0;
  u->revision = s->stream_revision;
}

}  // namespace

// Moves the newest keep slots of each layer, keys and values alike, to the start of that layer's
// region. Going through a host buffer makes overlapping source and target ranges harmless. The
// caller must adjust slot_base and enc_used itself.
void compact_encoder_cache(Session* s, const Model* m, int32_t keep, int32_t used) {
  causal_lm::KvCache& kv = s->stream.enc_kv;
  if (keep <= 0 || used <= keep) return;
  const size_t G = size_t(m->hparams.enc.n_heads) * size_t(m->hparams.enc.head_dim), es = sizeof(float);
  std::vector<float> host(size_t(keep) * G);
  for (int32_t l = 0; l < m->hparams.enc.n_layers; ++l)
    for (ggml_tensor* c : {kv.k, kv.v}) {
      const size_t base = size_t(l) * size_t(kv.n_ctx) * G * es;
      ggml_backend_tensor_get(c, host.data(), base + size_t(used - keep) * G * es, host.size() * es);
      ggml_backend_tensor_set(c, host.data(), base, host.size() * es);
    }
}

// Checks the session and the extension without changing any state, using the same reader as
// stream_begin, so both accept the same values.
vocrin_status stream_prepare(vocrin_session* session, const vocrin_run_params*, const vocrin_stream_params* sp) {
  Session* s = checked(session);
  if (s == nullptr) return VOCRIN_STATUS_INVALID_ARGUMENT;
  int32_t delay = 0, interval = 0;
  return read_extension(sp, model_of(s), &delay, &interval);
}

vocrin_status stream_begin(vocrin_session* session, const vocrin_run_params*, const vocrin_stream_params* sp) {
  Session* s = checked(session);
  if (s == nullptr) return VOCRIN_STATUS_INVALID_ARGUMENT;
  const Model* m = model_of(s);
  const Hparams& hp = m->hparams;
  int32_t delay = 0, interval = 0;
  if (vocrin_status st = read_extension(sp, m, &delay, &interval); st != VOCRIN_STATUS_OK) return st;
  reset_state(s, m);
  s->stream.n_delay = delay;
  s->stream.interval_ms = interval;
  // The encoder cache is allocated anew for each stream.
  s->stream.enc_kv.release();
  if (!causal_lm::kv_init(&s->stream.enc_kv, m->placement.primary, kEncoderCacheSlots, hp.enc.n_heads, hp.enc.head_dim,
                          hp.enc.n_layers, 0)) {
    log_printf(VOCRIN_LOG_ERROR, "voxtral_realtime stream_begin: encoder KV cache allocation failed — out of memory.");
    return VOCRIN_STATUS_OUT_OF_MEMORY;
  }
  ggml_backend_buffer_clear(s->stream.enc_kv.buffer, 0);
  // The decoder cache belongs to the session and is reused if it can hold the sliding window. It
  // is released before a larger one is allocated, so the two never take memory together.
  if (s->kv.k == nullptr || s->kv.n_ctx < hp.dec.sliding_window) {
    s->kv.release();
    if (!causal_lm::kv_init(&s->kv, m->placement.primary, hp.dec.sliding_window, hp.dec.n_kv_heads, hp.dec.head_dim,
                            hp.dec.n_layers, s->kv_type == 1 ? 0 : 1)) {
      log_printf(VOCRIN_LOG_ERROR, "voxtral_realtime stream_begin: decoder KV cache allocation failed — out of memory.");
      return VOCRIN_STATUS_OUT_OF_MEMORY;
    }
  }
  ggml_backend_buffer_clear(s->kv.buffer, 0);
  if (vocrin_status st = compute_ada_scales(s, m, delay); st != VOCRIN_STATUS_OK) return st;
  debug::dump_dir_enabled();
  // Taken once here, because the passes use it to decide whether consumed audio rows are kept for
  // the dump at the end.
  s->stream.dump = debug::dump_active();
  return VOCRIN_STATUS_OK;
}

// One pass over the audio held so far. With final set it adds right padding, takes the last frames
// too and fixes the token count. It reports a change if the text differs from before, and a final
// pass that reaches the end always does.
vocrin_status stream_process(Session* s, const Model* m, bool final, bool* changed) {
  *changed = false;
  Session::Stream& t = s->stream;
  const Hparams& hp = m->hparams;
  const std::string before = s->text;
  if (m->mel == nullptr) return VOCRIN_STATUS_INVALID_ARGUMENT;
  // A final pass goes on without samples, since the padding alone can complete further tokens.
  if (!final && t.pcm.empty()) return VOCRIN_STATUS_OK;
  // S is the number of samples per token and G the length of the left padding.
  const int64_t S = int64_t(hp.proj.audio_length_per_tok) * hp.fe.hop_length, G = kLeftPadTokens * S;
  const int64_t hop = hp.fe.hop_length, N = t.dropped + int64_t(t.pcm.size());
  // Mel computation restarts kMelContext frames before the first unused frame c, so that the new
  // frames do not lie at the edge of the window. With a context of 4 and c = 40 it starts at frame
  // 36, sample 36 * hop. Near the start of the stream it begins at 0.
  const int64_t c = t.mel_used, f0 = c >= kMelContext + 1 ? c - kMelContext : 0, h = f0 * hop;
  // A final pass rounds the audio up to whole tokens and adds n_delay + 11 tokens of silence, the
  // left padding being part of the sum as well. With S = 1280, 3000 samples round up to 3840.
  const int64_t e = final ? (N + S - 1) / S * S + S * (kLeftPadTokens + t.n_delay + 11) : N + G;
  if (e <= h) return VOCRIN_STATUS_OK;
  std::vector<float> window(static_cast<size_t>(e - h), 0.0f);
  // Position p of the padded signal is sample p - G of the audio, found at p - G - dropped in the
  // buffer. Positions outside the fed audio keep the zero they were created with, which forms the
  // padding on both sides.
  for (int64_t p = std::max(G, h); p < std::min(G + N, e); ++p) window[size_t(p - h)] = t.pcm[size_t(p - G - t.dropped)];
  // Samples before h are not needed again, because mel_used and with it h never fall during a
  // stream. While h still lies in the left padding the difference is negative and nothing is
  // dropped.
  const int64_t drop = std::min<int64_t>(std::max<int64_t>(h - G - t.dropped, 0), int64_t(t.pcm.size()));
  t.pcm.erase(t.pcm.begin(), t.pcm.begin() + drop);
  t.dropped += drop;

  graph::Lap lap;
  std::vector<float> mel;
  int32_t mels = 0, n_f = 0;
  if (vocrin_status st = m->mel->compute(window.data(), int64_t(window.size()), mel, &mels, &n_f, s->n_threads);
      st != VOCRIN_STATUS_OK)
    return st;
  t.mel_us += lap();
  if (mels != hp.enc.num_mel_bins) return VOCRIN_STATUS_GGUF_LOAD_ERROR;
  int64_t u = n_f + f0;
  if (final) {
    if (u <= 4) return VOCRIN_STATUS_OK;
    // Counts tokens from all mel frames: u = 100 with a downsample factor of 4 gives 50 encoder
    // frames and 12 tokens.
    t.total_tokens = ((u - 2) / 2 + 1) / hp.proj.downsample_factor;
  } else {
    // Frame f counts as finished once f * hop + win_length samples exist; later ones could still
    // change with new audio and wait for the next pass. With hop 160, window 400 and e = 1000, K
    // is 600 / 160 + 1 = 4.
    const int64_t K = std::max<int64_t>((e - hp.fe.win_length) / hop, -1) + 1;
    u = std::min(u, K);
    if (u <= 4) return VOCRIN_STATUS_OK;
  }
  const int64_t R2 = 2 * int64_t(hp.proj.downsample_factor);
  // Takes only whole tokens' worth of frames. With a downsample factor of 4 and 21 new frames, 16
  // are used and 5 wait for a later pass.
  const int32_t J = int32_t((u - c) / R2 * R2);
  if (J >= 1) {
    if (graph::abort_requested(s)) return VOCRIN_STATUS_ABORTED;
    const int64_t M = mels;
    std::vector<float> chunk(size_t(J) * size_t(M));
    for (int32_t f = 0; f < J; ++f)
      for (int64_t b = 0; b < M; ++b) chunk[size_t(f) * size_t(M) + size_t(b)] = mel[size_t(b) * size_t(n_f) + size_t(c - f0 + f)];
    if (vocrin_status st = encode_new(s, m, chunk.data(), J); st != VOCRIN_STATUS_OK) return st;
  }
  // Restarts the clock, as encode_new keeps its own times and they must not count as decoding.
  lap();
  const int32_t P = 1 + kLeftPadTokens + t.n_delay;
  // Until P rows exist nothing is decoded and the text stays empty. Once they do, prefill and the
  // steps after it can run in the same pass.
  if (!t.prefilled && t.n_tokens >= P)
    if (vocrin_status st = prefill(s, m); st != VOCRIN_STATUS_OK) return st;
  if (t.prefilled && !t.done && t.next_pos < t.n_tokens)
    if (vocrin_status st = decode_new(s, m, final); st != VOCRIN_STATUS_OK) return st;
  t.dec_us += lap();
  // Rows before next_pos have been consumed and are dropped to bound memory, with embed_base
  // moving by the same number so that lookups stay right. While dumping they are all kept, because
  // the final pass writes the full set.
  if (!t.dump && t.next_pos > t.embed_base) {
    const int64_t H = hp.dec.hidden_size;
    const int64_t n = std::min<int64_t>(t.next_pos - t.embed_base, int64_t(t.embeds.size()) / H);
    t.embeds.erase(t.embeds.begin(), t.embeds.begin() + long(n * H));
    t.embed_base += n;
  }
  if (final) {
    if (timing_requested()) log_timing(s, m);
    if (t.dump) {
      const int64_t shape[2] = {hp.dec.hidden_size, int64_t(t.embeds.size()) / hp.dec.hidden_size};
      debug::dump_host_f32("proj.out", t.embeds.data(), int64_t(t.embeds.size()), shape, 2, "proj");
    }
  }
  // The full token list is turned into text each time, so the result replaces the earlier one
  // instead of extending it.
  set_text_result(s, detokenize(m, t.generated), t.fed * 1000 / rate_of(m));
  *changed = final || s->text != before;
  return VOCRIN_STATUS_OK;
}

vocrin_status stream_feed(vocrin_session* session, const float* pcm, int32_t n, vocrin_stream_update* update) {
  Session* s = checked(session);
  if (s == nullptr) return VOCRIN_STATUS_INVALID_ARGUMENT;
  if (graph::abort_requested(s)) return VOCRIN_STATUS_ABORTED;
  const Model* m = model_of(s);
  Session::Stream& t = s->stream;
  if (pcm != nullptr && n > 0) {
    t.pcm.insert(t.pcm.end(), pcm, pcm + n);
    t.fed += n;
  }
  const int64_t rate = rate_of(m);
  // All audio fed, not the retained part: the retained part shrinks as passes drop old samples.
  s->audio_received_us = t.fed * 1000000 / rate;
  bool changed = false;
  // Compares growth since the last pass, not the buffer size, as passes leave some samples behind.
  // At 16000 Hz and 1000 ms a pass needs 16000 new samples.
  if (int64_t(t.pcm.size()) - int64_t(t.retained_at_pass) >= rate * t.interval_ms / 1000) {
    if (vocrin_status st = stream_process(s, m, false, &changed); st != VOCRIN_STATUS_OK) return st;
    t.retained_at_pass = t.pcm.size();
    // The audio the decoder has passed: decoded positions past the left padding.
    const int64_t S = int64_t(m->hparams.proj.audio_length_per_tok) * m->hparams.fe.hop_length;
    // The clamp gives 0 before prefill, when next_pos is 0, and never more than was fed, although
    // decoding may reach into padding.
    const int64_t passed = std::clamp<int64_t>(int64_t(t.next_pos) * S - kLeftPadTokens * S, 0, t.fed);
    s->audio_committed_us = passed * 1000000 / rate;
  }
  if (update != nullptr) update->changed = changed ? 1 : 0;
  fill_times(s, m, update, false);
  return VOCRIN_STATUS_OK;
}

vocrin_status stream_finalize(vocrin_session* session, vocrin_stream_update* update) {
  Session* s = checked(session);
  if (s == nullptr) return VOCRIN_STATUS_INVALID_ARGUMENT;
  if (graph::abort_requested(s)) return VOCRIN_STATUS_ABORTED;
  const Model* m = model_of(s);
  bool changed = false;
  if (vocrin_status st = stream_process(s, m, true, &changed); st != VOCRIN_STATUS_OK) return st;
  s->audio_received_us = s->audio_committed_us = s->stream.fed * 1000000 / rate_of(m);
  fill_times(s, m, update, true);
  return VOCRIN_STATUS_OK;
}

// Frees the encoder cache but keeps the session's decoder cache and its last text. With the delay
// at -1 and the convolution caches empty, stream_begin has to run before the next feed.
void stream_reset(vocrin_session* session) {
  auto* s = dynamic_cast<Session*>(session);
  if (s == nullptr || s->model == nullptr) return;
  reset_state(s, model_of(s));
  s->stream.n_delay = -1;
  s->stream.enc_kv.release();
  s->stream.conv0.clear();
  s->stream.conv1.clear();
}

}  // namespace vocrin::voxtral_realtime
