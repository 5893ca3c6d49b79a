// The MedASR runs: features, the encoder graph with its CTC projection, greedy CTC on the host
// with token times, and the batched run with padding masks.
#include <algorithm>
#include <cstring>

#include "core/batched_decode.h"
#include "core/debug_dump.h"
#include "core/frame_result.h"
#include "core/graph/compute.h"
#include "core/logging.h"
#include "core/workers.h"
#include "medasr/medasr.h"

namespace vocrin::medasr {
namespace {

// Becomes step.ctx_bytes in encode, the same 4 MiB for any audio length or batch size.
constexpr size_t kContextBytes = 4194304;

using vocrin::graph::DumpName;
// A step stores the address of this list, not a copy, so it lives at namespace scope.
const std::vector<DumpName> kDumps = {
    {"mel.in", "mel.in"},
    {"enc.subsampling.out", "enc.subsampling.out"},
    {"enc.block.0.post_ff1", "enc.block.0.post_ff1"},
    {"enc.block.0.post_attn", "enc.block.0.post_attn"},
    {"enc.block.0.post_conv", "enc.block.0.post_conv"},
    {"enc.block.0.post_ff2", "enc.block.0.post_ff2"},
    {"enc.block.", "enc.block."},
    {"enc.out_norm.out", "enc.out_norm.out"},
    {"enc.ctc_logits", "enc.ctc_logits"},
};

const char* kContextMessage =
    "medasr run: compute context allocation failed — out of memory. Split long audio into shorter segments (see "
    "vocrin_capabilities.max_audio_ms).";
const char* kAllocMessage =
    "medasr run: encoder graph allocation failed — out of memory. Split long audio into shorter segments (see "
    "vocrin_capabilities.max_audio_ms).";

// Frame-major features of one utterance: 0 with F frames, else the front end's status.
vocrin_status features_of(const MedAsrModel& m, const float* pcm, int32_t n, int threads, std::vector<float>* out,
                          int* F) {
  // The front end returns its values band by band, with all frames of band 0 first, whereas the
  // encoder input wants all bands of frame 0 first. The loops below transpose them.
  std::vector<float> bands;
  int32_t n_mels = 0, frames = 0;
  if (vocrin_status st = m.frontend->compute(pcm, n, bands, &n_mels, &frames, threads); st != VOCRIN_STATUS_OK)
    return st;
  out->assign(size_t(frames) * size_t(n_mels), 0.0f);
  // With 80 bands and 100 frames, band 2 of frame 5 moves from 2 * 100 + 5 = 205 to 5 * 80 + 2 =
  // 402.
  for (int b = 0; b < n_mels; ++b)
    for (int t = 0; t < frames; ++t) (*out)[size_t(t) * size_t(n_mels) + size_t(b)] = bands[size_t(b) * size_t(frames) + size_t(t)];
  *F = frames;
  return VOCRIN_STATUS_OK;
}

// Warns and lets the run go on; a length equal to max_pos_emb is still in range. A negative
// utterance marks a single run, whose message has no index. At 40 ms per frame, 600 encoder frames
// are reported as 24.0 s.
void warn_range(const Hparams& hp, int T_enc, int utterance) {
  if (T_enc <= hp.max_pos_emb) return;
  const double seconds = double(T_enc) * double(frame_ms(hp)) / 1000.0;
  if (utterance < 0)
    log_printf(VOCRIN_LOG_WARN,
               "medasr run: audio is %.1f s (%d encoder frames), beyond the %d-frame RoPE range this model was trained "
               "on; transcription may be degraded past this point. See vocrin_capabilities.max_audio_ms.",
               seconds, T_enc, hp.max_pos_emb);
  else
    log_printf(VOCRIN_LOG_WARN,
               "medasr run: utterance %d: audio is %.1f s (%d encoder frames), beyond the %d-frame RoPE range this "
               "model was trained on; transcription may be degraded past this point. See "
               "vocrin_capabilities.max_audio_ms.",
               utterance, seconds, T_enc, hp.max_pos_emb);
}

// The encoder over B utterances of T mel frames; the raw logits (V x T' per utterance) go to `out`.
vocrin_status encode(MedAsrSession* s, const MedAsrModel& m, const std::vector<float>& feats, int T, int B,
                     const std::vector<int32_t>* lengths, const char* compute_msg, std::vector<float>* out,
                     int* T_enc) {
  const Hparams& hp = m.hparams;
  // The lambdas below capture eg by reference: build fills it, inputs uploads to its tensors, and
  // the code after run_step reads its outputs. It must outlive the step.
  EncoderGraph eg;
  vocrin::graph::GraphStep step;
  step.ctx_bytes = kContextBytes;
  step.build = [&](ggml_context* ctx, const vocrin::graph::Tap& tap, ggml_cgraph*& graph) {
    // The masked flag comes from the same test on lengths that guards the mask upload in inputs.
    // Keep both alike, or the graph would have masks that are not filled, or the upload would have
    // no tensors to write to.
    build_encoder_graph(&eg, ctx, m.weights, hp, T, m.backend_name.c_str(), B, lengths != nullptr,
                        s->encoder_use_flash, tap);
    // A builder that leaves one of these null stops the step here, before the input upload would
    // use the tensor.
    if (eg.mel == nullptr || eg.logits_raw == nullptr || eg.graph == nullptr) return VOCRIN_STATUS_GGUF_LOAD_ERROR;
    graph = eg.graph;
    return VOCRIN_STATUS_OK;
  };
  step.inputs = [&] {
    // Copies all of feats, so its size has to be that of eg.mel: T frames times the mel bands
    // times B, with shorter utterances already padded.
    ggml_backend_tensor_set(eg.mel, feats.data(), 0, feats.size() * sizeof(float));
    if (eg.positions != nullptr) {
      // Positions are simply 0 to T_enc - 1, one row without a batch dimension, because all
      // utterances of a batch start at frame 0.
      std::vector<int32_t> pos(size_t(eg.T_enc));
      for (int i = 0; i < eg.T_enc; ++i) pos[size_t(i)] = i;
      ggml_backend_tensor_set(eg.positions, pos.data(), 0, pos.size() * sizeof(int32_t));
    }
    // The batch norm factors come from host vectors kept with the weights, hidden floats per
    // block, and are uploaded as inputs on each run. bn_shift is indexed by the size of bn_scale,
    // so the two lists must stay equally long.
    for (size_t i = 0; i < eg.bn_scale.size(); ++i) {
      ggml_backend_tensor_set(eg.bn_scale[i], m.weights.bn_scale[i].data(), 0, size_t(hp.hidden) * sizeof(float));
      ggml_backend_tensor_set(eg.bn_shift[i], m.weights.bn_shift[i].data(), 0, size_t(hp.hidden) * sizeof(float));
    }
    if (lengths != nullptr) {
      // The lengths here count encoder frames, after subsampling, to match eg.T_enc; mel frame
      // counts would mark padding as valid.
      vocrin::batch::set_attention_mask(eg.attn_mask, *lengths, eg.T_enc, B);
      vocrin::batch::set_valid_mask(eg.conv_mask, *lengths, eg.T_enc, B);
    }
  };
  step.dumps = &kDumps;
  step.messages = {kContextMessage, "medasr run: ggml_backend_sched_new failed", kAllocMessage, compute_msg};
  if (vocrin_status st = vocrin::graph::run_step(s, step); st != VOCRIN_STATUS_OK) return st;
  *T_enc = eg.T_enc;
  // ctc_greedy steps through the logits in rows of vocab_size, so a different first dimension
  // would shift every row after the first.
  if (eg.logits_raw->ne[0] != hp.vocab_size || eg.T_enc < 1) return VOCRIN_STATUS_GGUF_LOAD_ERROR;
  // Holds V * T_enc * B floats, utterance after utterance; the batched caller cuts it with a
  // stride of T_enc * V.
  out->resize(size_t(ggml_nelements(eg.logits_raw)));
  ggml_backend_tensor_get(eg.logits_raw, out->data(), 0, out->size() * sizeof(float));
  // The normed encoder output is copied back just for dumps, which spares ordinary runs the
  // transfer.
  if (vocrin::debug::dump_active() && eg.out_norm != nullptr) {
    s->norm_out.resize(size_t(ggml_nelements(eg.out_norm)));
    ggml_backend_tensor_get(eg.out_norm, s->norm_out.data(), 0, s->norm_out.size() * sizeof(float));
    for (int b = 0; b < B; ++b) {
      // A single run keeps the plain name, while a batch adds the index, as in dec.enc_out.b1, so
      // that its utterances get separate names. Padded frames are part of the dump.
      const std::string name = B == 1 ? "dec.enc_out" : "dec.enc_out.b" + std::to_string(b);
      const int64_t dims[2] = {eg.T_enc, hp.hidden};
      vocrin::debug::dump_host_f32(name.c_str(), s->norm_out.data() + size_t(b) * size_t(eg.T_enc * hp.hidden),
                                   eg.T_enc * int64_t(hp.hidden), dims, 2, "decoder.enc_out");
    }
  }
  return VOCRIN_STATUS_OK;
}

// The result of the emitted ids and their frames.
void fill_result(vocrin_session* s, const MedAsrModel& m, const vocrin_run_params* params, const float* logits,
                 int T_enc) {
  const Hparams& hp = m.hparams;
  // Slot 2 of phase_us takes the greedy decoding time; run puts the features in slot 0 and the
  // encoder in slot 1.
  const int64_t t0 = ggml_time_us();
  std::vector<int32_t> ids, frames;
  ctc_greedy(logits, hp.vocab_size, T_enc, hp.blank_id, &ids, &frames);
  s->phase_us[2] = ggml_time_us() - t0;
  // A request for no timestamps gets tokens without times.
  const bool timed = params == nullptr || params->timestamps != VOCRIN_TIMESTAMPS_NONE;
  vocrin::set_frame_result(s, m.tok, ids, frames, timed, frame_ms(hp));
}

}  // namespace

// Takes the best id of each frame, merges repeats and drops blanks. With blank 0, the best ids 5 5
// 0 5 2 2 5 give ids 5 5 5 at frames 0, 3 and 6: a token is dated by the first frame of its
// stretch. Both outputs are cleared first and stay equally long, and T = 0 leaves them empty.
void ctc_greedy(const float* logits, int V, int T, int blank, std::vector<int32_t>* ids, std::vector<int32_t>* frames) {
  ids->clear();
  frames->clear();
  int prev = -1;
  for (int t = 0; t < T; ++t) {
    const float* row = logits + size_t(t) * size_t(V);
    // On a tie max_element returns the first maximum, so the lowest id wins.
    const int c = V < 2 ? 0 : int(std::max_element(row, row + V) - row);
    if (c == blank) {
      // Forgetting the previous id lets the same token be emitted again after a blank, which is
      // how CTC writes a doubled token.
      prev = -1;
      continue;
    }
    if (c == prev) continue;
    prev = c;
    // Ids 1 to 3 are kept out of the result, but only after prev is set. They therefore separate
    // two equal tokens as a blank does.
    if (c >= 1 && c <= 3) continue;
    ids->push_back(c);
    frames->push_back(t);
  }
}

vocrin_status run(vocrin_session* session, const float* pcm, int32_t n_samples, const vocrin_run_params* params) {
  // dynamic_cast yields null for a null session as well as for one of another family, so the next
  // test covers both.
  auto* s = dynamic_cast<MedAsrSession*>(session);
  if (s == nullptr || pcm == nullptr || n_samples < 1) return VOCRIN_STATUS_INVALID_ARGUMENT;
  const auto* m = dynamic_cast<const MedAsrModel*>(s->model);
  if (m == nullptr || m->placement.backends.empty() || !m->frontend) return VOCRIN_STATUS_INVALID_ARGUMENT;
  // Tested before reset_result, so a run aborted here leaves the previous result in place.
  if (vocrin::graph::abort_requested(s)) return VOCRIN_STATUS_ABORTED;
  vocrin::debug::dump_dir_enabled();
  s->reset_result();
  // Cleared up front so that a run failing midway does not show the times of an earlier one.
  std::memset(s->phase_us, 0, sizeof s->phase_us);
  s->encoder_out = nullptr;
  const Hparams& hp = m->hparams;
  int64_t t0 = ggml_time_us();
  int F = 0;
  if (vocrin_status st = features_of(*m, pcm, n_samples, s->n_threads, &s->features, &F); st != VOCRIN_STATUS_OK)
    return st;
  s->phase_us[0] = ggml_time_us() - t0;
  if (F < 1) return VOCRIN_STATUS_GGUF_LOAD_ERROR;
  const int T_enc = encoder_length(hp, F);
  // Audio can give mel frames and still be too short to leave one encoder frame after subsampling;
  // this stops it before a graph is built.
  if (T_enc < 1) {
    log_printf(VOCRIN_LOG_ERROR, "medasr: ctc_logits shape mismatch (vocab=%d T_enc=%d)", hp.vocab_size, 0);
    return VOCRIN_STATUS_GGUF_LOAD_ERROR;
  }
  warn_range(hp, T_enc, -1);
  t0 = ggml_time_us();
  int T_out = 0;
  if (vocrin_status st = encode(s, *m, s->features, F, 1, nullptr, "medasr: graph_compute failed", &s->logits, &T_out);
      st != VOCRIN_STATUS_OK)
    return st;
  s->phase_us[1] = ggml_time_us() - t0;
  fill_result(s, *m, params, s->logits.data(), T_out);
  return VOCRIN_STATUS_OK;
}

vocrin_status run_batch(vocrin_session* session, const float* const* pcm, const int32_t* n_samples,
                        int32_t n_utterances, const vocrin_run_params* params) {
  auto* s = dynamic_cast<MedAsrSession*>(session);
  if (s == nullptr || pcm == nullptr || n_samples == nullptr || n_utterances < 1) return VOCRIN_STATUS_INVALID_ARGUMENT;
  const auto* m = dynamic_cast<const MedAsrModel*>(s->model);
  if (m == nullptr || m->placement.backends.empty() || !m->frontend) return VOCRIN_STATUS_INVALID_ARGUMENT;
  vocrin::debug::dump_dir_enabled();
  const Hparams& hp = m->hparams;
  const int B = n_utterances;
  // One slot per utterance, sized before the workers start, so that each writes its own element
  // and no vector grows while they run.
  std::vector<std::vector<float>> feats(static_cast<size_t>(B));
  std::vector<int32_t> frames(static_cast<size_t>(B), 0);
  const int64_t t_features = ggml_time_us();
  const bool all = vocrin::parallel_for(B, s->n_threads, [&](int32_t i) {
    if (pcm[i] == nullptr || n_samples[i] < 1) return false;
    int F = 0;
    // One thread per front end call, because parallel_for already spreads the utterances over the
    // session's threads.
    if (features_of(*m, pcm[i], n_samples[i], 1, &feats[size_t(i)], &F) != VOCRIN_STATUS_OK || F < 1) return false;
    frames[size_t(i)] = F;
    return true;
  });
  const int64_t features_us = ggml_time_us() - t_features;
  // One bad utterance, be it null, empty or without frames, takes the whole call off the batched
  // path and hands the utterances to run instead.
  if (!all) return vocrin::batch::run_each(s, run, pcm, n_samples, B, params);

  // The longest utterance sets the padded length for all. If all are equally long there is no
  // padding, and the graph is built without masks.
  const int T = *std::max_element(frames.begin(), frames.end());
  const bool masked = std::any_of(frames.begin(), frames.end(), [&](int32_t f) { return f < T; });
  std::vector<int32_t> values(static_cast<size_t>(B)), lengths(static_cast<size_t>(B));
  for (int i = 0; i < B; ++i) {
    // values counts floats and lengths counts encoder frames. For 100 and 80 frames of 128 bands,
    // values is 12800 and 10240, and both are packed into slots of 12800.
    values[size_t(i)] = frames[size_t(i)] * hp.num_mels;
    lengths[size_t(i)] = encoder_length(hp, frames[size_t(i)]);
  }
  if (encoder_length(hp, T) < 1) return VOCRIN_STATUS_GGUF_LOAD_ERROR;
  vocrin::batch::pack_features(&s->features, feats, values, 1, T * hp.num_mels);
  for (int i = 0; i < B; ++i) warn_range(hp, lengths[size_t(i)], i);
  if (vocrin::graph::abort_requested(s)) return VOCRIN_STATUS_ABORTED;
  s->encoder_out = nullptr;
  const int64_t t_encode = ggml_time_us();
  int T_enc = 0;
  if (vocrin_status st = encode(s, *m, s->features, T, B, masked ? &lengths : nullptr,
                                "medasr run_batch: graph_compute failed", &s->logits, &T_enc);
      st != VOCRIN_STATUS_OK)
    return st;
  const int64_t encode_us = ggml_time_us() - t_encode;
  // Utterances lie T_enc padded frames apart in the logits, even where their own length is
  // shorter.
  const size_t stride = size_t(T_enc) * size_t(hp.vocab_size);
  return vocrin::batch::collect_results(s, B, s->logits.data(), stride, encode_us, features_us,
                                        [&](int32_t b, const float* rows) {
                                          // Passes the utterance's own length, not T_enc, so the
                                          // padded frames at the end are never decoded into
                                          // tokens.
                                          fill_result(s, *m, params, rows, lengths[size_t(b)]);
                                          return VOCRIN_STATUS_OK;
                                        });
}

}  // namespace vocrin::medasr
