// Parakeet buffered streaming: every step re-encodes a window of left context, one chunk and right
// context with the offline encoder and decodes only the chunk's frames with the streaming RNN-T
// decoder, whose state carries over.
#include <algorithm>
#include <cmath>
#include <cstdio>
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

constexpr size_t kWindowComputeBytes = 4194304;

int32_t kv_choice(int32_t session_kv_type) {
  if (session_kv_type == 2) return GGML_TYPE_F16;
  if (session_kv_type == 1) return 0;
  return vocrin::conformer::kKvTypeAuto;
}

// An empty list gives 0, because max_element on an empty range has nothing to point to.
int32_t largest(const std::vector<int32_t>& v) { return v.empty() ? 0 : *std::max_element(v.begin(), v.end()); }

bool listed(const std::vector<int32_t>& v, int32_t x) { return std::find(v.begin(), v.end(), x) != v.end(); }

// Some stages are optional in the encoder graph, so a null tensor is passed over.
void dump(const char* name, const ggml_tensor* t, const char* stage) {
  if (t != nullptr) vocrin::debug::dump_tensor(name, t, stage);
}

// Closes the dump scope on whichever return path run_buffered takes. It has to be created after
// the scope is pushed.
struct ScopePop {
  ~ScopePop() { vocrin::debug::pop_scope(); }
};

// Drops audio in front of what the next window can read: its left context, the chunk that starts
// with the pending samples, and the right context.
void trim_buffer(ParakeetSession* s) {
  const BufferedStreamState& b = s->buffered;
  int64_t& base = s->cache.samples_dropped;
  // samples_dropped is the stream position of audio[0]. With position 11520, pending 1280, chunk
  // 2560 and left 5120, the buffer is kept from sample 2560 on. Taking off the old chunk as well
  // is needed because it becomes left context in the next window.
  const int64_t keep_from = std::max<int64_t>(0, b.position - b.pending - b.chunk - b.left);
  const int64_t cut = std::min<int64_t>(keep_from - base, int64_t(s->audio.size()));
  if (cut <= 0) return;
  s->audio.erase(s->audio.begin(), s->audio.begin() + cut);
  // The base moves by exactly the number of samples erased, so stream positions still map to the
  // right buffer entries.
  base += cut;
}

}  // namespace

int32_t encoder_frame_ms(const ParakeetHParams& hp) {
  if (hp.sample_rate < 1) return 1;
  // Milliseconds of audio per encoder frame: a factor of 8 with a hop of 160 at 16000 Hz gives 80.
  // The result is at least 1, since resolve_buffered_window divides by it.
  return std::max(1, hp.subsampling_factor * hp.hop_length * 1000 / hp.sample_rate);
}

vocrin_status resolve_buffered_window(const ParakeetModel& model, const vocrin_stream_params* sp, int32_t* L,
                                      int32_t* C, int32_t* R) {
  const ParakeetHParams& hp = model.hparams;
  *L = largest(hp.att_chunk_left_choices);
  *C = largest(hp.att_chunk_chunk_choices);
  *R = largest(hp.att_chunk_right_choices);
  const void* ext = sp != nullptr ? sp->extension : nullptr;
  // The extension is checked for its kind and size before the cast below reads its fields.
  if (vocrin_status st = vocrin_ext_check(ext, VOCRIN_EXT_PARAKEET_BUFFERED, 32); st != VOCRIN_STATUS_OK) return st;
  if (ext != nullptr) {
    const auto* e = static_cast<const vocrin_parakeet_buffered_ext*>(ext);
    const int32_t f = encoder_frame_ms(hp);
    const int32_t ms[3] = {e->left_ms, e->chunk_ms, e->right_ms};
    int32_t* out[3] = {L, C, R};
    for (int i = 0; i < 3; ++i) {
      // A value of -1 keeps the default, which is the largest size the model lists.
      if (ms[i] == -1) continue;
      // The window is counted in whole encoder frames. With frames of 80 ms, 160 becomes 2, while
      // 100 leaves a remainder of 20 and is refused.
      if (ms[i] < -1 || ms[i] % f != 0) {
        log_printf(VOCRIN_LOG_ERROR,
                   "parakeet buffered: requested (L, C, R)_ms = (%d, %d, %d) is invalid. Use -1 on any field to select "
                   "the model default; otherwise the value must be 0 or a positive exact multiple of the %d ms encoder "
                   "frame.",
                   ms[0], ms[1], ms[2], f);
        return VOCRIN_STATUS_INVALID_ARGUMENT;
      }
      *out[i] = ms[i] / f;
    }
  }
  // Each size is looked up in its own list, so any mix of listed sizes passes. The defaults are
  // checked too, which refuses a model with an empty list, as its default of 0 is not found there.
  if (!listed(hp.att_chunk_left_choices, *L) || !listed(hp.att_chunk_chunk_choices, *C) ||
      !listed(hp.att_chunk_right_choices, *R)) {
    std::string menu = "L=";
    for (int32_t v : hp.att_chunk_left_choices) menu += std::to_string(v) + ",";
    menu += " C=";
    for (int32_t v : hp.att_chunk_chunk_choices) menu += std::to_string(v) + ",";
    menu += " R=";
    for (int32_t v : hp.att_chunk_right_choices) menu += std::to_string(v) + ",";
    log_printf(VOCRIN_LOG_ERROR,
               "parakeet buffered: requested (L, C, R) = (%d, %d, %d) encoder frames not in model menu. Allowed %s", *L,
               *C, *R, menu.c_str());
    return VOCRIN_STATUS_INVALID_ARGUMENT;
  }
  // A chunk of zero frames would give the stream no way to advance, even if the model lists it.
  if (*C < 1) return VOCRIN_STATUS_INVALID_ARGUMENT;
  return VOCRIN_STATUS_OK;
}

// Builds the T by T mask that is added to the attention scores: 0 lets frame i see frame t, and
// minus infinity hides it. All frames of a chunk share one range, made of the chunk, L frames
// before it and R after it. Frames from G on hold no full frame of audio, so they neither see nor
// are seen.
void fill_buffered_attention_mask(std::vector<float>* out, int T, int L, int C, int R, int G) {
  out->assign(size_t(std::max(T, 0)) * size_t(std::max(T, 0)), -INFINITY);
  // The loop divides by C, so a smaller value leaves the mask fully closed.
  if (C < 1) return;
  for (int i = 0; i < std::min(T, G); ++i) {
    // First frame of the chunk that i belongs to. With L = 4, C = 2 and R = 1, frame 5 has h = 4
    // and sees frames 0 to 6, as far as T and G allow.
    const int h = C * (i / C);
    const int hi = std::min(std::min(h + C + R - 1, T - 1), G - 1);
    for (int t = std::max(h - L, 0); t <= hi; ++t) (*out)[size_t(i) * size_t(T) + size_t(t)] = 0.0f;
  }
}

// Encodes one window and decodes its new part. a is the number of samples taken in beyond
// position, and extra is the silence added behind them at the end of the stream. The window's
// layout comes from the sizes left by the step before: its chunk turns into left context, and its
// pending samples open the new chunk.
vocrin_status run_buffered(ParakeetSession* s, const ParakeetModel& model, int64_t a, bool final, int64_t extra) {
  if (vocrin::graph::abort_requested(s)) return VOCRIN_STATUS_ABORTED;
  if (model.mel == nullptr) {
    log_printf(VOCRIN_LOG_ERROR, "parakeet buffered: model has no MelFrontend");
    return VOCRIN_STATUS_INVALID_ARGUMENT;
  }
  const ParakeetHParams& hp = model.hparams;
  BufferedStreamState& b = s->buffered;
  const int64_t fs = int64_t(hp.subsampling_factor) * hp.hop_length;
  if (fs < 1) return VOCRIN_STATUS_INVALID_ARGUMENT;

  const int64_t P = b.pending, LS = b.left, RS = b.chunk;
  // The amount by which the window would exceed its full size of left, chunk and right context. It
  // is cut from the oldest samples. Early steps have less history than that, so the drop is 0 and
  // the left context grows.
  const int64_t drop = std::max<int64_t>(0, a + RS + LS + P - b.C_s - b.L_s - b.R_s);
  // What lies behind the chunk is right context now and part of the next chunk later. With 1280
  // samples pending, 2560 new ones and a chunk of 2560, again 1280 stay pending. The final step
  // leaves none.
  const int64_t new_pending = final ? 0 : P + a - b.C_s;
  const int64_t new_left = RS + LS - drop;
  const int64_t new_chunk = extra + (final ? P + a : b.C_s);
  // Equals new_left plus the undecoded samples, so the first new_left samples of the window end
  // exactly at position - pending, where the last step stopped decoding.
  const int64_t N = P + a + extra + RS + LS - drop;
  if (N < 1) return VOCRIN_STATUS_INVALID_ARGUMENT;

  // The N samples that end at position + a + extra, zero outside the buffer.
  std::vector<float> audio(size_t(N), 0.0f);
  const int64_t start = b.position + a + extra - N, base = s->cache.samples_dropped;
  for (int64_t i = 0; i < N; ++i) {
    const int64_t k = start + i - base;
    // Samples past the end of the buffer stay zero. In the final step this gives the last real
    // audio its right context.
    if (k >= 0 && k < int64_t(s->audio.size())) audio[size_t(i)] = s->audio[size_t(k)];
  }

  char scope[48];
  std::snprintf(scope, sizeof scope, "stream.chunk.%d.", b.chunk_counter);
  vocrin::debug::push_scope(scope);
  ScopePop pop;
  if (vocrin::debug::dump_active()) {
    const int64_t shape[1] = {N};
    vocrin::debug::dump_host_f32("audio_in", audio.data(), N, shape, 1, "buffered_streaming.audio_in");
  }
  int32_t n_mels = 0, n_frames = 0;
  const int64_t tf = ggml_time_us();
  vocrin_status st = model.mel->compute(audio.data(), int32_t(N), s->features, &n_mels, &n_frames, 0);
  if (st != VOCRIN_STATUS_OK) {
    log_printf(VOCRIN_LOG_ERROR, "parakeet buffered: MelFrontend::compute failed (%s)", vocrin_status_string(st));
    return st;
  }
  s->phase_us[0] += ggml_time_us() - tf;

  // The encoder output tensor from the step before belongs to the compute context, so its pointer
  // goes before the context is reset.
  s->forget_encoder_output();
  if (!vocrin::graph::reset_compute_ctx(s, kWindowComputeBytes)) {
    log_printf(VOCRIN_LOG_ERROR, "parakeet buffered: ggml_init for compute_ctx failed");
    return VOCRIN_STATUS_OUT_OF_MEMORY;
  }
  // Whole encoder frames covered by the samples. The mel frontend and the convolutions may yield
  // more, and the two masks below close those off.
  const int32_t G = int32_t(N / fs);
  EncoderWindow win;
  win.valid_frames = G;
  ParakeetEncoderGraph eg;
  build_encoder_graph(&eg, s->compute_ctx, model.weights, hp, n_frames, kv_choice(s->kv_type),
                      model.backend_name.c_str(), &win, 1, 0);
  if (eg.mel_in == nullptr || eg.final_out == nullptr || eg.graph == nullptr) return VOCRIN_STATUS_GGUF_LOAD_ERROR;
  if (!vocrin::graph::ensure_scheduler(s)) return VOCRIN_STATUS_BACKEND_ERROR;
  ggml_backend_sched_reset(s->sched);
  if (!ggml_backend_sched_alloc_graph(s->sched, eg.graph)) return VOCRIN_STATUS_OUT_OF_MEMORY;
  ggml_backend_tensor_set(eg.mel_in, s->features.data(), 0, s->features.size() * sizeof(float));
  if (eg.pos_emb_in != nullptr) {
    const int Lp = int(eg.pos_emb_in->ne[1]);
    fill_pos_table(&s->pos_table, hp.d_model, Lp, (Lp - 1) / 2);
    ggml_backend_tensor_set(eg.pos_emb_in, s->pos_table.data(), 0, s->pos_table.size() * sizeof(float));
  }
  if (eg.conv_pad_mask_in != nullptr) {
    const int T = int(eg.conv_pad_mask_in->ne[0]);
    std::vector<float> m(size_t(T), 0.0f);
    // Ones for the G real frames and zeros after them; min keeps the fill inside a shorter mask.
    std::fill(m.begin(), m.begin() + std::min(T, G), 1.0f);
    ggml_backend_tensor_set(eg.conv_pad_mask_in, m.data(), 0, m.size() * sizeof(float));
    dump("enc.conv.pad_mask", eg.conv_pad_mask_in, "encoder.conv.pad_mask");
  }
  if (eg.chunked_mask_in != nullptr) {
    std::vector<float> m;
    fill_buffered_attention_mask(&m, int(eg.chunked_mask_in->ne[0]), b.L, b.C, b.R, G);
    ggml_backend_tensor_set(eg.chunked_mask_in, m.data(), 0, m.size() * sizeof(float));
  }
  if (eg.prompt_one_hot_in != nullptr) {
    const char* lang = s->stream_run_params.language;
    const int id = lookup_prompt_id(hp, lang);
    const int Pn = int(eg.prompt_one_hot_in->ne[0]), T = int(eg.prompt_one_hot_in->ne[1]);
    std::vector<float> oh;
    if (id < 0) {
      log_printf(VOCRIN_LOG_ERROR, "parakeet stream: language %s%s%s not in prompt dictionary",
                 lang != nullptr ? "\"" : "", lang != nullptr ? lang : "<null>", lang != nullptr ? "\"" : "");
      return VOCRIN_STATUS_UNSUPPORTED_LANGUAGE;
    }
    if (!fill_prompt_one_hot(&oh, Pn, T, 1, {id})) {
      log_printf(VOCRIN_LOG_ERROR, "parakeet stream: prompt_id %d out of range [0, %d)", id, Pn);
      return VOCRIN_STATUS_GGUF_LOAD_ERROR;
    }
    ggml_backend_tensor_set(eg.prompt_one_hot_in, oh.data(), 0, oh.size() * sizeof(float));
  }
  vocrin::set_backend_threads(s->sched, s->n_threads);
  const int64_t te = ggml_time_us();
  ggml_status raw = GGML_STATUS_SUCCESS;
  st = vocrin::graph::compute(s, eg.graph, &raw);
  if (st == VOCRIN_STATUS_ABORTED) return st;
  if (st != VOCRIN_STATUS_OK) {
    log_printf(VOCRIN_LOG_ERROR, "parakeet buffered: sched_graph_compute failed (%d)", int(raw));
    return VOCRIN_STATUS_BACKEND_ERROR;
  }
  s->phase_us[1] += ggml_time_us() - te;
  s->encoder_out_tensor = eg.final_out;
  dump("enc.mel.in", eg.mel_in, "encoder.mel");
  dump("enc.pre_encode.out", eg.pre_encode_out, "encoder.pre_encode");
  dump("enc.block.0.out", eg.block0_out, "encoder.block0.out");
  char name[64];
  if (eg.mid_index >= 0 && eg.mid_out != nullptr) {
    std::snprintf(name, sizeof name, "enc.block.%d.out", eg.mid_index);
    dump(name, eg.mid_out, "encoder.block.mid.out");
  }
  if (eg.last_index >= 0 && eg.last_out != nullptr) {
    std::snprintf(name, sizeof name, "enc.block.%d.out", eg.last_index);
    dump(name, eg.last_out, "encoder.block.last.out");
  }
  const int d = int(eg.final_out->ne[0]), frames = int(eg.final_out->ne[1]);
  if (frames < 1) {
    log_printf(VOCRIN_LOG_ERROR, "parakeet buffered: encoder produced %d frames", frames);
    return VOCRIN_STATUS_GGUF_LOAD_ERROR;
  }
  s->encoder_out.resize(size_t(d) * size_t(frames));
  // The output is copied to host memory because the RNN-T decoder reads plain float rows.
  ggml_backend_tensor_get(eg.final_out, s->encoder_out.data(), 0, s->encoder_out.size() * sizeof(float));
  dump("enc.final", eg.final_out, "encoder.final");

  // The left context was decoded in earlier steps. With 1280 samples per frame, a left part of
  // 5120 and a chunk of 2560, an output of 7 frames gives skip 4 and available 3, of which 2 are
  // decoded. The remaining frame is right context and is encoded again in the next window. The
  // final step decodes all 3.
  const int skip = int(new_left / fs);
  const int available = frames - skip;
  const int n_dec = final ? available : std::min<int>(available, int(new_chunk / fs));
  // A window too short for a new frame skips the decoder, but the stream state below still moves
  // on.
  if (n_dec >= 1) {
    const float* rows = s->encoder_out.data() + size_t(skip) * size_t(d);
    if (vocrin::debug::dump_active()) {
      const int64_t shape[2] = {available, d};
      vocrin::debug::dump_host_f32("enc_out", rows, int64_t(available) * d, shape, 2, "buffered_streaming.enc_out");
    }
    const int64_t td = ggml_time_us();
    // The LSTM state and the last token carry over from step to step, so a frame decoded twice or
    // left out would disturb all later text. frames_decoded is passed before it grows, as the
    // count of frames ahead of this call.
    st = decode_rnnt_stream(model.decoder, rows, n_dec, d, &s->lstm, &s->last_token, s->frames_decoded, s->n_threads,
                            &s->decoded);
    s->phase_us[2] += ggml_time_us() - td;
    if (st != VOCRIN_STATUS_OK) return st;
    s->frames_decoded += n_dec;
  }
  // The window state changes only here, after encoding and decoding have succeeded. The sizes
  // worked out at the top must not be stored earlier, because each step derives its layout from
  // the old ones.
  b.pending = new_pending;
  b.left = new_left;
  b.chunk = new_chunk;
  b.position += a;
  b.window_samples = N;
  ++b.chunk_counter;
  b.first_done = true;
  return VOCRIN_STATUS_OK;
}

vocrin_status buffered_feed(ParakeetSession* s, const ParakeetModel& model, vocrin_stream_update* update) {
  BufferedStreamState& b = s->buffered;
  const size_t before = s->decoded.size();
  if (vocrin::graph::abort_requested(s)) return VOCRIN_STATUS_ABORTED;
  // The first step must wait for a chunk and its right context; later steps find that context
  // already pending and need one chunk. With 2560 and 1280 samples, steps run once 3840, 6400 and
  // 8960 samples have been fed.
  int64_t need = int64_t(b.C_s) + (b.first_done ? 0 : b.R_s);
  bool ran = false;
  // A large feed can cover several chunks, so steps run until the samples left over are too few
  // for another.
  while (b.position + need <= s->samples_fed) {
    if (vocrin_status st = run_buffered(s, model, need, false, 0); st != VOCRIN_STATUS_OK) return st;
    ran = true;
    if (vocrin::graph::abort_requested(s)) return VOCRIN_STATUS_ABORTED;
    need = b.C_s;
  }
  // A change in the number of decoded entries is taken as new text. A step that decoded nothing
  // but blanks needs no rebuilt result.
  const bool changed = s->decoded.size() != before;
  if (changed) {
    rebuild_stream_result(s, model);
    commit_tokens(s);
  }
  if (ran) {
    // The pending samples have been encoded as context but not decoded, so they don't count as
    // committed. Position 3840 with 1280 pending gives 160000 microseconds.
    s->audio_committed_us = (b.position - b.pending) * 1000000 / 16000;
    // Trimming waits until the loop is done and uses the state of the last step, so no window in
    // the loop loses samples it has to read.
    trim_buffer(s);
  }
  fill_update(s, update, changed);
  return VOCRIN_STATUS_OK;
}

vocrin_status buffered_finalize(ParakeetSession* s, const ParakeetModel& model, vocrin_stream_update* update) {
  BufferedStreamState& b = s->buffered;
  const size_t before = s->decoded.size();
  // Even when all fed samples have been taken in, the pending right context is still undecoded, so
  // one more step may be needed with no new samples. It adds R_s samples of silence as right
  // context.
  if (b.position < s->samples_fed || b.pending > 0) {
    if (vocrin::graph::abort_requested(s)) return VOCRIN_STATUS_ABORTED;
    if (vocrin_status st = run_buffered(s, model, s->samples_fed - b.position, true, b.R_s); st != VOCRIN_STATUS_OK)
      return st;
  }
  // A stream that produced no text still needs a result, hence the rebuild when none is valid yet.
  if (s->decoded.size() != before || !s->valid) rebuild_stream_result(s, model);
  s->audio_committed_us = s->audio_received_us;
  // Nothing can change after this step, so all tokens, words and segments become final. The update
  // is filled last, when these counts and the new revision are in place.
  s->final_tokens = int32_t(s->tokens.size());
  s->final_words = int32_t(s->words.size());
  s->final_segments = int32_t(s->segments.size());
  ++s->stream_revision;
  fill_update(s, update, s->valid);
  return VOCRIN_STATUS_OK;
}

}  // namespace vocrin::parakeet
