// Canary-Qwen runs: features, the conformer encoder and projection, the chat prompt with the audio
// embeddings at the locator run, the dumps and the decode profile; the decoder runs in the
// causal_lm harness.
#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>

#include "canary_qwen/canary_qwen.h"
#include "core/causal_lm/run.h"
#include "core/debug_dump.h"
#include "core/graph/blocks/conformer.h"
#include "core/graph/compute.h"
#include "core/graph_common.h"
#include "core/logging.h"
#include "core/workers.h"

namespace vocrin::canary_qwen {
namespace {

constexpr size_t kMiB = 1024 * 1024;
constexpr const char* kWho = "canary_qwen";

const CanaryQwenModel* model_of(const vocrin_session* s) { return static_cast<const CanaryQwenModel*>(s->model); }

// The order of the tests matters: model_of casts without checking, so the session and its model
// must be known to be non-null first. Callers test this before touching the mel frontend.
bool usable(const CanaryQwenSession* s) {
  return s != nullptr && s->model != nullptr && !s->model->placement.backends.empty() && model_of(s)->mel != nullptr;
}

void dump_host(const char* name, const std::vector<float>& v, int64_t n0, int64_t n1, const char* stage) {
  const int64_t shape[2] = {n0, n1};
  debug::dump_host_f32(name, v.data(), v.size(), shape, 2, stage);
}

void dump_graph_tensor(ggml_tensor* t, const char* name, const char* stage) {
  if (t != nullptr) debug::dump_tensor(name, t, stage);
}

// The mel of one utterance through the encoder and projection into `audio` ([P, T_audio]).
vocrin_status encode(CanaryQwenSession* s, const CanaryQwenModel* m, const std::vector<float>& mel, int32_t frames,
                     std::vector<float>* audio, int32_t* T_audio, int64_t* compute_us, bool quiet) {
  // Declared outside the step because both callbacks capture it by reference: build fills it,
  // inputs writes to its tensors, and the code after run_step reads the outputs from it.
  aed::EncoderGraph eg;
  graph::GraphStep step;
  step.ctx_bytes = 32 * kMiB;
  step.build = [&](ggml_context* ctx, const graph::Tap&, ggml_cgraph*& gf) {
    eg = aed::build_encoder_graph(ctx, m->weights, m->geo, frames, conformer::kKvTypeAuto, s->encoder_use_flash,
                                  m->backend_name.c_str());
    if (eg.graph == nullptr || eg.out == nullptr || eg.mel == nullptr) return VOCRIN_STATUS_GGUF_LOAD_ERROR;
    gf = eg.graph;
    return VOCRIN_STATUS_OK;
  };
  step.inputs = [&] {
    // The copy takes exactly 128 floats per frame, independent of num_mels, so the mel must hold
    // at least frames * 128 values. For 100 frames that is 12800 floats, or 51200 bytes.
    ggml_backend_tensor_set(eg.mel, mel.data(), 0, size_t(frames) * 128 * sizeof(float));
    if (debug::dump_active()) dump_host("enc.mel.in", mel, frames, 128, "frontend.mel.norm");
    if (eg.pos_emb != nullptr) {
      // The position tensor has 2T - 1 rows, one for each relative offset, so T is recovered from
      // its height: 249 rows give T = 125. Taking T from the graph keeps the table the same size
      // as the tensor it is copied into.
      const int32_t T = int32_t((eg.pos_emb->ne[1] + 1) / 2);
      build_rel_pos_table(&s->pos_table, &s->inv_freq, m->hparams.enc.d_model, T);
      ggml_backend_tensor_set(eg.pos_emb, s->pos_table.data(), 0, s->pos_table.size() * sizeof(float));
      if (debug::dump_active()) dump_host("enc.pos_emb", s->pos_table, m->hparams.enc.d_model, 2 * T - 1, "encoder.pos_emb");
    }
  };
  // A quiet call leaves the messages at their defaults; the batch path uses this and skips an
  // utterance that fails.
  if (!quiet)
    step.messages = {"canary_qwen run: ggml_init failed (encoder)", "canary_qwen run: ggml_backend_sched_new failed",
                     "canary_qwen run: encoder graph allocation failed — out of memory.",
                     "canary_qwen run: encoder compute failed (%d)"};
  graph::GraphTimes t;
  if (vocrin_status st = graph::run_step(s, step, &t); st != VOCRIN_STATUS_OK) return st;
  // Added rather than assigned, so a batch can sum the encoder time over its utterances; the
  // caller has to start the counter at zero.
  if (compute_us != nullptr) *compute_us += t.compute_us;
  if (debug::dump_active()) {
    const int L = m->hparams.enc.n_layers;
    char mid[48], last[48];
    std::snprintf(mid, sizeof mid, "enc.block.%d.out", L / 2);
    std::snprintf(last, sizeof last, "enc.block.%d.out", L - 1);
    dump_graph_tensor(eg.pre_encode, "enc.pre_encode.out", "encoder.pre_encode");
    dump_graph_tensor(eg.layer0, "enc.block.0.out", "encoder.block0");
    // With a single layer L / 2 is 0, and the middle and last blocks would repeat block 0, so both
    // are skipped. With 32 layers the dumped blocks are 0, 16 and 31.
    if (L / 2 >= 1) dump_graph_tensor(eg.layer_mid, mid, "encoder.block_mid");
    if (L > 1) dump_graph_tensor(eg.layer_last, last, "encoder.block_last");
    dump_graph_tensor(eg.native, "enc.final", "encoder.final");
    dump_graph_tensor(eg.out, "perception.proj.out", "perception.proj.out");
  }
  *T_audio = int32_t(eg.out->ne[1]);
  audio->resize(size_t(ggml_nelements(eg.out)));
  ggml_backend_tensor_get(eg.out, audio->data(), 0, audio->size() * sizeof(float));
  return VOCRIN_STATUS_OK;
}

// Builds prefix, one locator id per audio frame, then suffix. A prefix of 5, 3 frames and a suffix
// of 4 give 12 ids with locators at 5 to 7, which is why callers set the prompt's `at` to the
// prefix size. The clamp keeps a negative count from turning into a huge size_t.
std::vector<int32_t> prompt_of(const CanaryQwenModel* m, int32_t T_audio) {
  std::vector<int32_t> ids = m->prefix;
  ids.insert(ids.end(), size_t(std::max(T_audio, 0)), m->hparams.audio_locator_id);
  ids.insert(ids.end(), m->suffix.begin(), m->suffix.end());
  return ids;
}

void step_profile(const ggml_cgraph* g) {
  const int n = ggml_graph_n_nodes(const_cast<ggml_cgraph*>(g));
  log_printf(VOCRIN_LOG_DEBUG, "[profile_decode] step graph: n_nodes=%d", n);
  std::vector<int> count(GGML_OP_COUNT, 0);
  for (int i = 0; i < n; ++i) ++count[size_t(ggml_graph_node(const_cast<ggml_cgraph*>(g), i)->op)];
  int lines = 0;
  // Walks the operations in enum order, not by frequency, and stops after twelve that occur, so a
  // graph with more kinds is listed only in part.
  for (int op = 0; op < GGML_OP_COUNT && lines < 12; ++op)
    if (count[size_t(op)] > 0) {
      log_printf(VOCRIN_LOG_DEBUG, "[profile_decode]   op %-22s x %4d", ggml_op_name(ggml_op(op)), count[size_t(op)]);
      ++lines;
    }
}

void decode_profile(int32_t T_prompt, int32_t n_kv, bool flash, int64_t prefill_us, const causal_lm::StepTimes& t) {
  const size_t n = t.compute.size();
  log_printf(VOCRIN_LOG_DEBUG, "[profile_decode] T_prompt=%d max_n_kv=%d steps=%d use_flash=%d", T_prompt, n_kv, int(n),
             int(flash));
  log_printf(VOCRIN_LOG_DEBUG, "[profile_decode] prefill_compute=%.2f ms", double(prefill_us) / 1000.0);
  log_printf(VOCRIN_LOG_DEBUG, "[profile_decode] step totals: input_set=%.2f ms compute=%.2f ms argmax_get=%.2f ms",
             double(t.input_us) / 1000.0, double(t.compute_us) / 1000.0, double(t.read_us) / 1000.0);
  // Without steps there is nothing to average: the means would divide by zero and n - 1 would wrap
  // around in the percentile lookup.
  if (n == 0) return;
  std::vector<int64_t> sorted = t.compute;
  std::sort(sorted.begin(), sorted.end());
  // Picks the sample at the truncated rank (n - 1) * x without interpolating. With 11 steps p50 is
  // index 5, while p90 and p99 both land on index 9, since 9.9 is cut to 9; the maximum at index
  // 10 is reported separately.
  auto at = [&](double x) { return double(sorted[std::min(size_t(double(n - 1) * x), n - 1)]) / 1000.0; };
  log_printf(VOCRIN_LOG_DEBUG,
             "[profile_decode] per-step compute ms: mean=%.2f p50=%.2f p90=%.2f p99=%.2f min=%.2f max=%.2f",
             double(t.compute_us) / 1000.0 / double(n), at(0.5), at(0.9), at(0.99), double(sorted.front()) / 1000.0,
             double(sorted.back()) / 1000.0);
  log_printf(VOCRIN_LOG_DEBUG, "[profile_decode] per-step input_set ms: mean=%.3f", double(t.input_us) / 1000.0 / double(n));
  log_printf(VOCRIN_LOG_DEBUG, "[profile_decode] per-step argmax_get ms: mean=%.3f", double(t.read_us) / 1000.0 / double(n));
}

// The decoder as the run drives it.
causal_lm::Family family(const CanaryQwenModel* m) {
  causal_lm::Family f;
  f.who = kWho;
  // The decoder and tokenizer are borrowed by address, so the model has to outlive the returned
  // value.
  f.dec = &m->dec;
  f.tok = &m->tok;
  f.eos = m->hparams.eos;
  f.positions = m->hparams.dec.max_position_embeddings;
  f.ms_per_audio_token = m->ms_per_audio_token;
  f.sample_rate = m->hparams.fe.sample_rate;
  // `t` refers to f.texts itself, already filled with the common texts for this name. The lines
  // below replace single entries and must therefore follow this assignment.
  causal_lm::RunTexts& t = f.texts = causal_lm::run_texts(kWho);
  t.prefill_context = "canary_qwen run: prefill compute context allocation failed — out of memory.";
  t.prefill_compute = "canary_qwen run: prefill compute failed (%d)";
  t.batch_prefill_context = "canary_qwen run_batch: prefill compute context allocation failed — out of memory.";
  t.batch_prefill_scheduler = "canary_qwen run_batch: ggml_backend_sched_new failed";
  t.batch_prefill_alloc = "canary_qwen run_batch: prefill graph allocation failed — out of memory.";
  t.batch_prefill_compute = "canary_qwen run_batch: prefill compute failed (%d)";
  t.batch_step_context = "canary_qwen run_batch: step compute context allocation failed — out of memory.";
  t.batch_step_alloc = "canary_qwen run_batch: step graph allocation failed — out of memory.";
  f.prefill_bytes = 32 * kMiB;
  f.step_bytes = 16 * kMiB;
  f.logits_name = "dec.logits_raw.gen0";
  f.full_prefill_when_dumping = true;
  return f;
}

// The prefill's intermediates and the eighth step's logits while dumping; the step profile with
// VOCRIN_PERF_DEBUG.
causal_lm::Hooks hooks(const CanaryQwenModel* m, bool flash) {
  // Hooks that are not wanted stay at their defaults, so dumping and profiling are chosen
  // independently when a run starts.
  causal_lm::Hooks h;
  if (debug::dump_active()) {
    h.after_prefill = [m](const causal_lm::PrefillGraph& pg) {
      causal_lm::dump_prefill(pg, m->hparams.dec.n_layers, "dec.logits_raw.gen0",
                              {"decoder.audio_injected", "decoder.block0", "decoder.block_mid", "decoder.block_last",
                               "decoder.out_before_head", "decoder.logits.gen0"});
    };
    h.after_step = [](const causal_lm::StepGraph& sg, int32_t j) {
      // The prefill's logits are gen0, so step index j belongs to gen j + 1 and index 7 is written
      // as gen8.
      if (j == 7) dump_graph_tensor(sg.logits, "dec.logits_raw.gen8", "decoder.logits.gen8");
    };
  }
  if (env_flag("VOCRIN_PERF_DEBUG")) {
    h.step_built = [](const causal_lm::StepGraph& sg) { step_profile(sg.graph); };
    // `flash` is captured by value because the hook is called after this function has returned.
    h.decoded = [flash](int32_t T_prompt, int32_t n_kv, int64_t prefill_us, const causal_lm::StepTimes& t) {
      decode_profile(T_prompt, n_kv, flash, prefill_us, t);
    };
  }
  return h;
}

}  // namespace

// D comes before T here but after it in relative_position_table. Both are plain integers, so a
// swapped pair would compile silently and give a table of the wrong shape.
void build_rel_pos_table(std::vector<float>* table, std::vector<float>* inv_freq, int32_t D, int32_t T) {
  aed::relative_position_table(T, D, inv_freq, table);
}

int32_t context_limit(const vocrin_session* s, const Hparams& hp) {
  const int32_t P = hp.dec.max_position_embeddings;
  // A session limit below 1 means no limit of its own, and one above the position count is cut to
  // it: with P = 4096, 0 gives 4096, 1000 gives 1000 and 9000 gives 4096.
  return s->n_ctx >= 1 ? std::min(s->n_ctx, P) : P;
}

// Runs only the mel and encoder stages. The embeddings stay in s->audio and T_audio receives their
// frame count; the session's previous mel and embeddings are overwritten.
vocrin_status encode_audio(vocrin_session* session, const float* pcm, int32_t n_samples, int32_t* T_audio) {
  auto* s = dynamic_cast<CanaryQwenSession*>(session);
  if (s == nullptr || pcm == nullptr || n_samples < 1 || T_audio == nullptr || !usable(s))
    return VOCRIN_STATUS_INVALID_ARGUMENT;
  const CanaryQwenModel* m = model_of(s);
  int32_t mels = 0, frames = 0;
  if (vocrin_status st = m->mel->compute(pcm, n_samples, s->mel, &mels, &frames, s->n_threads); st != VOCRIN_STATUS_OK)
    return st;
  return encode(s, m, s->mel, frames, &s->audio, T_audio, nullptr, false);
}

vocrin_status run(vocrin_session* session, const float* pcm, int32_t n_samples, const vocrin_run_params*) {
  auto* s = dynamic_cast<CanaryQwenSession*>(session);
  if (s == nullptr || pcm == nullptr || n_samples < 1 || !usable(s)) return VOCRIN_STATUS_INVALID_ARGUMENT;
  const CanaryQwenModel* m = model_of(s);
  // Tested before reset_result, so a run aborted at this point leaves the session's earlier result
  // in place.
  if (graph::abort_requested(s)) return VOCRIN_STATUS_ABORTED;
  debug::dump_dir_enabled();
  s->reset_result();
  graph::Lap lap;
  int32_t mels = 0, frames = 0;
  if (vocrin_status st = m->mel->compute(pcm, n_samples, s->mel, &mels, &frames, s->n_threads); st != VOCRIN_STATUS_OK) {
    log_printf(VOCRIN_LOG_ERROR, "canary_qwen run: MelFrontend::compute failed (%s)", vocrin_status_string(st));
    return st;
  }
  s->phase_us[0] = lap();
  int32_t T_audio = 0;
  int64_t enc_us = 0;
  if (vocrin_status st = encode(s, m, s->mel, frames, &s->audio, &T_audio, &enc_us, false); st != VOCRIN_STATUS_OK)
    return st;
  // This phase holds the graph's compute time only, whereas the mel phase above is the elapsed
  // time of its whole stage.
  s->phase_us[1] = enc_us;

  causal_lm::Prompt p;
  p.ids = prompt_of(m, T_audio);
  // The prompt points into the session's buffer, so s->audio must not be resized until run_prompt
  // has returned.
  p.audio = s->audio.data();
  p.n_audio = T_audio;
  p.at = int32_t(m->prefix.size());
  return causal_lm::run_prompt(s, family(m), p, n_samples, hooks(m, s->decoder_use_flash));
}

namespace {

// Every utterance encoded one by one, then decoded together.
vocrin_status run_together(CanaryQwenSession* s, const float* const* pcm, const int32_t* n, int32_t B) {
  const CanaryQwenModel* m = model_of(s);
  // The prompts below keep pointers into `audio`, so these buffers live until the joint decode is
  // done and the outer vectors are never resized.
  std::vector<std::vector<float>> mel(static_cast<size_t>(B)), audio(static_cast<size_t>(B));
  std::vector<int32_t> frames(static_cast<size_t>(B), 0);
  graph::Lap lap;
  const int32_t threads = s->n_threads >= 1 ? s->n_threads : resolve_threads(8);
  // The threads are spread over utterances, and each mel therefore computes with a single thread.
  // A job writes only its own slots and returns true even when it fails; its frame count then
  // stays 0, which marks the utterance as unusable for the loop below.
  parallel_for(B, threads, [&](int32_t b) {
    if (pcm[b] == nullptr || n[b] < 1) return true;
    int32_t mels = 0, fr = 0;
    if (m->mel->compute(pcm[b], n[b], mel[size_t(b)], &mels, &fr, 1) == VOCRIN_STATUS_OK) frames[size_t(b)] = fr;
    return true;
  });
  const int64_t mel_us = lap();
  int64_t enc_us = 0;
  std::vector<causal_lm::Utterance> u(static_cast<size_t>(B));
  for (int32_t b = 0; b < B; ++b) {
    // An abort between two encoder runs ends the whole batch, including utterances that are
    // already encoded.
    if (graph::abort_requested(s)) return VOCRIN_STATUS_ABORTED;
    causal_lm::Utterance& x = u[size_t(b)];
    x.n_samples = n[b];
    int32_t T_audio = 0;
    // A failed utterance keeps its place with its sample count and an empty prompt, so the indices
    // still match the caller's arrays.
    if (frames[size_t(b)] < 1 ||
        encode(s, m, mel[size_t(b)], frames[size_t(b)], &audio[size_t(b)], &T_audio, &enc_us, true) != VOCRIN_STATUS_OK)
      continue;
    x.prompt.ids = prompt_of(m, T_audio);
    x.prompt.audio = audio[size_t(b)].data();
    x.prompt.n_audio = T_audio;
    x.prompt.at = int32_t(m->prefix.size());
  }
  return causal_lm::run_together(s, family(m), u, mel_us, enc_us);
}

}  // namespace

vocrin_status run_batch(vocrin_session* session, const float* const* pcm, const int32_t* n_samples,
                        int32_t n_utterances, const vocrin_run_params* params) {
  auto* s = dynamic_cast<CanaryQwenSession*>(session);
  if (s == nullptr || pcm == nullptr || n_samples == nullptr || n_utterances < 1 || !usable(s))
    return VOCRIN_STATUS_INVALID_ARGUMENT;
  // Hands over both ways to decode: `run` for a single utterance and the callback for the whole
  // batch. The callback captures the arguments by reference, so it is valid only during this call.
  return causal_lm::run_batch(s, run, pcm, n_samples, n_utterances, params,
                              [&] { return run_together(s, pcm, n_samples, n_utterances); });
}

}  // namespace vocrin::canary_qwen
