// The GigaAM runs: features, the encoder graph on the model's back ends, the encoder rows copied
// to the host and decoded by the model's head; the batched run packs features with masks.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "core/batched_decode.h"
#include "core/debug_dump.h"
#include "core/graph/compute.h"
#include "core/graph_common.h"
#include "core/logging.h"
#include "core/workers.h"
#include "gigaam/gigaam.h"

namespace vocrin::gigaam {
namespace {

constexpr size_t kContextBytes = 4194304;
constexpr int64_t kWindowMs = 25000;

using vocrin::graph::DumpName;
const std::vector<DumpName> kDumps = {
    {"enc.subsample.out", "enc.subsample.out"},
    {"enc.block.", "enc.block."},
    {"enc.out", "enc.out"},
};

const char* kContextMessage =
    "gigaam run: compute context allocation failed — out of memory. Split long audio into shorter segments (see "
    "vocrin_capabilities.max_audio_ms).";
const char* kAllocMessage =
    "gigaam run: encoder graph allocation failed — out of memory. Split long audio into shorter segments (see "
    "vocrin_capabilities.max_audio_ms).";

// Only warns; the run goes on. At 16000 Hz, 400000 samples are exactly 25000 ms and pass in
// silence, while 400016 give 25001 and warn. The sample count is 64-bit so that n * 1000 cannot
// overflow for a 32-bit input length.
void warn_duration(const Hparams& hp, int64_t n) {
  if (hp.sample_rate <= 0) return;
  const int64_t ms = n * 1000 / hp.sample_rate;
  if (ms <= kWindowMs) return;
  log_printf(VOCRIN_LOG_WARN,
             "gigaam run: audio is %.1f s, beyond the ~%d s window this model was trained on; transcription may be "
             "degraded. Split long audio into <=%d s segments. See vocrin_capabilities.max_audio_ms.",
             double(ms) / 1000.0, 25, 25);
}

// Gives null for a missing session, a model of another family or a model without back ends. Both
// runs report that as an invalid argument.
const GigaamModel* model_of(const GigaamSession* s) {
  const auto* m = s != nullptr ? dynamic_cast<const GigaamModel*>(s->model) : nullptr;
  return m != nullptr && !m->placement.backends.empty() ? m : nullptr;
}

// The encoder over B utterances of T mel frames (features packed B x num_mels x T); the encoder
// rows (T' x d per utterance) go to the session's host buffer.
vocrin_status encode(GigaamSession* s, const GigaamModel& m, int T, int B, const std::vector<int32_t>* frames,
                     const char* compute_msg, bool single, int* T_enc) {
  const Hparams& hp = m.hparams;
  const bool masked = frames != nullptr;
  // Declared outside the callbacks because it links them: build fills it, inputs writes to its
  // tensors, and the code after run_step reads the result from it.
  EncoderGraph eg;
  std::vector<int32_t> lengths;
  vocrin::graph::GraphStep step;
  step.ctx_bytes = kContextBytes;
  // Cleared before anything can fail, so neither a failed nor a batched run leaves the session
  // pointing at an earlier graph's output.
  s->encoder_out = nullptr;
  step.build = [&](ggml_context* ctx, const vocrin::graph::Tap& tap, ggml_cgraph*& graph) {
    build_encoder_graph(&eg, ctx, m.weights, hp, T, m.backend_name.c_str(), B, masked, s->encoder_use_flash, tap);
    if (eg.mel == nullptr || eg.out == nullptr || eg.graph == nullptr) return VOCRIN_STATUS_GGUF_LOAD_ERROR;
    graph = eg.graph;
    return VOCRIN_STATUS_OK;
  };
  step.inputs = [&] {
    // The byte count comes from the host buffer, so features must already be packed for exactly
    // this T and B.
    ggml_backend_tensor_set(eg.mel, s->features.data(), 0, s->features.size() * sizeof(float));
    if (vocrin::debug::dump_active()) {
      const int64_t dims[3] = {T, hp.num_mels, B};
      vocrin::debug::dump_host_f32("enc.mel.in", s->features.data(), int64_t(s->features.size()), dims, 3,
                                   "encoder.mel");
    }
    // The encoder length is taken from the built graph, and the masks and positions below are
    // sized by it.
    const int Tp = int(eg.subsample->ne[1]);
    if (masked) {
      lengths.assign(size_t(B), 0);
      // Two halvings, each (n - 1) / 2 + 1, combine to (n - 1) / 4 + 1: 101 mel frames become 51,
      // then 26. In a batch padded to 200 frames Tp is 50, so 24 of that utterance's encoder
      // frames are padding.
      for (int b = 0; b < B; ++b) lengths[size_t(b)] = std::min(Tp, ((*frames)[size_t(b)] - 1) / 4 + 1);
      // Padding has to be masked in attention, in the convolution modules and after both
      // subsampling stages; otherwise a short utterance's result would depend on the longer ones
      // beside it.
      vocrin::batch::set_attention_mask(eg.attn_mask, lengths, Tp, B);
      vocrin::batch::set_valid_mask(eg.conv_mask, lengths, Tp, B);
      fill_stage_mask(B, *frames, eg.mask_s1, 1, hp);
      fill_stage_mask(B, *frames, eg.mask_s2, 2, hp);
    }
    if (eg.positions != nullptr) {
      std::vector<int32_t> pos(static_cast<size_t>(Tp));
      for (int i = 0; i < Tp; ++i) pos[size_t(i)] = i;
      ggml_backend_tensor_set(eg.positions, pos.data(), 0, pos.size() * sizeof(int32_t));
    }
    vocrin::set_backend_threads(s->sched, s->n_threads);
  };
  step.dumps = &kDumps;
  step.messages = {kContextMessage, "gigaam run: ggml_backend_sched_new failed", kAllocMessage, compute_msg};
  if (vocrin_status st = vocrin::graph::run_step(s, step); st != VOCRIN_STATUS_OK) return st;
  if (single) s->encoder_out = eg.out;
  // Checked before the shape is used below. The error is logged only for a single run, but the
  // status is returned either way.
  if (eg.encoded == nullptr || eg.encoded->ne[0] < 1 || eg.encoded->ne[1] < 1) {
    if (single) log_printf(VOCRIN_LOG_ERROR, "gigaam: rnnt.encoded missing");
    return VOCRIN_STATUS_GGUF_LOAD_ERROR;
  }
  *T_enc = int(eg.encoded->ne[1]);
  // Decoding works on host memory. The buffer holds the utterances one after another, each with
  // T_enc rows, padded rows included.
  s->host_encoded.resize(size_t(ggml_nelements(eg.encoded)));
  ggml_backend_tensor_get(eg.encoded, s->host_encoded.data(), 0, s->host_encoded.size() * sizeof(float));
  if (single && hp.head_kind == HeadKind::rnnt && vocrin::debug::dump_active()) {
    const int64_t dims[2] = {*T_enc, hp.d_model};
    vocrin::debug::dump_host_f32("rnnt.encoded", s->host_encoded.data(), int64_t(s->host_encoded.size()), dims, 2,
                                 "decoder.rnnt.encoded");
  }
  return VOCRIN_STATUS_OK;
}

}  // namespace

void fill_stage_mask(int B, const std::vector<int32_t>& frames, ggml_tensor* mask, int stage, const Hparams& hp) {
  (void)hp;
  // A graph without this mask passes null, and there is nothing to fill.
  if (mask == nullptr) return;
  const int W = int(mask->ne[0]);
  std::vector<float> host(size_t(B) * size_t(W), 0.0f);
  for (int b = 0; b < B; ++b) {
    const int f = frames[size_t(b)];
    // Writes n ones and leaves the rest of the row at zero. For 101 frames, stage 1 with W = 100
    // gets 51 ones and stage 2 with W = 50 gets 26. The clamp keeps the fill inside the row; frame
    // counts are expected to be at least 1.
    int n = stage == 1 ? (f - 1) / 2 + 1 : (f - 1) / 4 + 1;
    n = std::clamp(n, 0, W);
    std::fill_n(host.begin() + ptrdiff_t(b) * W, n, 1.0f);
  }
  ggml_backend_tensor_set(mask, host.data(), 0, host.size() * sizeof(float));
}

namespace {
// Times are on by default: null parameters ask for them, and only an explicit NONE turns them off.
bool wants_times(const vocrin_run_params* p) { return p == nullptr || p->timestamps != VOCRIN_TIMESTAMPS_NONE; }
}  // namespace

// One utterance from samples to result: features, encoder, host rows, decoding. phase_us[0]
// receives the feature time and phase_us[1] the encoder time, both in microseconds.
vocrin_status run(vocrin_session* session, const float* pcm, int32_t n_samples, const vocrin_run_params* params) {
  auto* s = dynamic_cast<GigaamSession*>(session);
  if (s == nullptr || pcm == nullptr || n_samples < 1) return VOCRIN_STATUS_INVALID_ARGUMENT;
  s->timed = wants_times(params);
  const GigaamModel* m = model_of(s);
  if (m == nullptr) return VOCRIN_STATUS_INVALID_ARGUMENT;
  // An abort that is already pending is honoured before the feature work starts.
  if (vocrin::graph::abort_requested(s)) return VOCRIN_STATUS_ABORTED;
  vocrin::debug::dump_dir_enabled();
  const Hparams& hp = m->hparams;
  warn_duration(hp, n_samples);
  int64_t t0 = ggml_time_us();
  int F = 0;
  if (vocrin_status st = compute_features(m->front, pcm, n_samples, &s->features, &F, s->n_threads);
      st != VOCRIN_STATUS_OK)
    return st;
  s->phase_us[0] = ggml_time_us() - t0;
  if (vocrin::debug::dump_active()) {
    const int64_t dims[2] = {hp.num_mels, F};
    vocrin::debug::dump_host_f32("frontend.mel.out", s->features.data(), int64_t(s->features.size()), dims, 2,
                                 "frontend.mel");
  }
  // Audio can be valid and still yield no mel frame; the encoder needs at least one.
  if (F < 1) return VOCRIN_STATUS_GGUF_LOAD_ERROR;
  t0 = ggml_time_us();
  int T_enc = 0;
  if (vocrin_status st = encode(s, *m, F, 1, nullptr, "gigaam: graph_compute failed", true, &T_enc);
      st != VOCRIN_STATUS_OK)
    return st;
  s->phase_us[1] = ggml_time_us() - t0;
  // The last argument is the utterance's index in a batch; -1 marks a single run.
  return decode_utterance(s, *m, s->host_encoded.data(), T_enc, hp.d_model, -1);
}

vocrin_status run_batch(vocrin_session* session, const float* const* pcm, const int32_t* n_samples,
                        int32_t n_utterances, const vocrin_run_params* params) {
  auto* s = dynamic_cast<GigaamSession*>(session);
  if (s == nullptr || pcm == nullptr || n_samples == nullptr || n_utterances < 1) return VOCRIN_STATUS_INVALID_ARGUMENT;
  const GigaamModel* m = model_of(s);
  if (m == nullptr) return VOCRIN_STATUS_INVALID_ARGUMENT;
  vocrin::debug::dump_dir_enabled();
  s->timed = wants_times(params);
  const Hparams& hp = m->hparams;
  const int B = n_utterances;
  // Splits the thread budget between utterances and the work inside one. 8 threads for 3
  // utterances give 3 workers with 2 threads each; 4 threads for 10 give 4 workers with 1 each. W
  // * per never exceeds E.
  const int E = s->n_threads >= 1 ? s->n_threads : vocrin::resolve_threads(8);
  const int W = std::max(1, std::min(E, B)), per = std::max(1, E / W);
  std::vector<std::vector<float>> feats(static_cast<size_t>(B));
  std::vector<int32_t> frames(size_t(B), 0);
  const int64_t t_features = ggml_time_us();
  // Each index writes only its own slots of feats and frames, so the workers need no lock.
  const bool all = vocrin::parallel_for(B, W, [&](int32_t i) {
    if (pcm[i] == nullptr || n_samples[i] < 1) return false;
    int F = 0;
    if (compute_features(m->front, pcm[i], n_samples[i], &feats[size_t(i)], &F, per) != VOCRIN_STATUS_OK || F < 1)
      return false;
    frames[size_t(i)] = F;
    return true;
  });
  const int64_t features_us = ggml_time_us() - t_features;
  // One unusable utterance rules out the joint encoder pass, and the whole batch goes through run
  // instead. The duration warnings come after this line because run gives its own.
  if (!all) return vocrin::batch::run_each(s, run, pcm, n_samples, B, params);
  for (int i = 0; i < B; ++i) warn_duration(hp, n_samples[i]);
  const int T = *std::max_element(frames.begin(), frames.end());
  // Masks are needed only when some utterance is shorter than the longest; with equal lengths
  // there is no padding and the plain graph serves.
  const bool masked = std::any_of(frames.begin(), frames.end(), [&](int32_t f) { return f < T; });
  vocrin::batch::pack_features(&s->features, feats, frames, hp.num_mels, T);
  if (vocrin::graph::abort_requested(s)) return VOCRIN_STATUS_ABORTED;
  const int64_t t_encode = ggml_time_us();
  int T_enc = 0;
  if (vocrin_status st =
          encode(s, *m, T, B, masked ? &frames : nullptr, "gigaam run_batch: graph_compute failed", false, &T_enc);
      st != VOCRIN_STATUS_OK)
    return st;
  const int64_t encode_us = ggml_time_us() - t_encode;
  // Valid encoder rows per utterance, by the same formula as the masks in encode. The decoder gets
  // this count, so it stops before the padding.
  std::vector<int32_t> lengths(size_t(B), T_enc);
  if (masked)
    for (int b = 0; b < B; ++b) lengths[size_t(b)] = std::min(T_enc, (frames[size_t(b)] - 1) / 4 + 1);
  // The stride uses the padded length, not the valid one. With T_enc = 50 and d_model = 768 it is
  // 38400 floats, so utterance 2 starts at 76800.
  const size_t stride = size_t(T_enc) * size_t(hp.d_model);
  return vocrin::batch::collect_results(s, B, s->host_encoded.data(), stride, encode_us, features_us,
                                        [&](int32_t b, const float* rows) {
                                          return decode_utterance(s, *m, rows, lengths[size_t(b)], hp.d_model, b);
                                        });
}

}  // namespace vocrin::gigaam
