// The Whisper run on tiny random models: prompts the tokenizer cannot encode, windows that stay
// within the real samples, the timing counters with their debug lines, and the step graph that a
// GPU-class placement reuses for a whole attempt.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <cmath>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "core/backend_select.h"
#include "core/graph/compute.h"
#include "ggml_ext/linear.h"
#include "kit/kit.h"
#include "test_family.h"
#include "whisper/opened_whisper.h"
#include "whisper/tiny_whisper.h"
#include "whisper/whisper.h"

namespace {

using namespace whisper_test;
using vocrin::whisper::WhisperModel;
using vocrin::whisper::WhisperSession;

std::vector<float> tone(int n) {
  std::vector<float> pcm(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) pcm[size_t(i)] = 0.3f * std::sin(2.0f * 3.14159265f * 440.0f * float(i) / 16000.0f);
  return pcm;
}

void open(Opened& o, const std::string& path) {
  ASSERT_FALSE(path.empty());
  ASSERT_EQ(vocrin_model_load_file(path.c_str(), nullptr, &o.model), VOCRIN_STATUS_OK);
  vocrin_session_params sp;
  vocrin_session_params_init(&sp);
  sp.n_threads = 2;
  ASSERT_EQ(vocrin_session_init(o.model, &sp, &o.session), VOCRIN_STATUS_OK);
}

// One greedy attempt with a fixed seed, optionally with a prompt text.
vocrin_status run_once(const Opened& o, const std::vector<float>& pcm, int32_t timestamps,
                       const char* prompt = nullptr) {
  vocrin_whisper_run_ext ext;
  vocrin_whisper_run_ext_init(&ext);
  ext.temperature_increment = 0.0f;
  ext.seed = 5;
  ext.initial_prompt = prompt;
  vocrin_run_params rp;
  vocrin_run_params_init(&rp);
  rp.timestamps = timestamps;
  rp.extension = &ext;
  return vocrin_run(o.session, pcm.data(), int32_t(pcm.size()), &rp);
}

std::string text_of(const Opened& o) {
  const char* t = vocrin_full_text(o.session);
  return t != nullptr ? t : "";
}

TEST(WhisperRun, PromptTheTokenizerCannotEncodeOnlyDropsThePrompt) {
  // The tiny vocabulary has no merges, so no text can be encoded.
  Geometry g;
  vocrin_kit::ModelWriter w(7);
  write_keys(w, g);
  w.set_u32("stt.whisper.prev_sot_token_id", kPrev);
  write_weights(w, g);
  const std::string path = vocrin_kit::temp_file("prompt_unencodable.gguf");
  ASSERT_TRUE(w.write(path));
  Opened o;
  open(o, path);
  const std::vector<float> pcm = tone(16000);

  ASSERT_EQ(run_once(o, pcm, VOCRIN_TIMESTAMPS_NONE), VOCRIN_STATUS_OK);
  const std::string plain = text_of(o);
  vocrin_test::LogCapture log;
  ASSERT_EQ(run_once(o, pcm, VOCRIN_TIMESTAMPS_NONE, "Derizur, Tivok"), VOCRIN_STATUS_OK);
  EXPECT_EQ(text_of(o), plain) << "the run goes on as without a prompt";
  EXPECT_EQ(log.count("tokenizer.encode failed on initial_prompt"), 1);
  int warnings = 0;
  for (const auto& l : log.lines()) warnings += l.level == VOCRIN_LOG_WARN && l.text.find("whisper run") == 0;
  EXPECT_EQ(warnings, 1);
}

TEST(WhisperRun, NoWindowStartsInThePaddingAfterTheSamples) {
  // Every attempt is made of timestamps (pairs) and forced fillers, so the first window ends on a
  // pair and asks to resume at its last timestamp (up to 0.2 s).
  const std::string path = write_pairs_model("pairs.gguf");
  ASSERT_FALSE(path.empty());
  Opened o;
  open(o, path);

  for (int n : {800, 1600, 3200, 40000}) {  // 0.05 s .. 2.5 s against windows of 2 s
    SCOPED_TRACE(n);
    ASSERT_EQ(run_once(o, tone(n), VOCRIN_TIMESTAMPS_SEGMENT), VOCRIN_STATUS_OK);
    const auto& traces = o.s()->chunk_traces;
    ASSERT_FALSE(traces.empty());
    EXPECT_EQ(traces.front().start_ms, 0);
    const int64_t audio_ms = int64_t(n) * 1000 / 16000;
    for (const auto& t : traces) EXPECT_LT(t.start_ms, audio_ms) << "window at " << t.start_ms << " ms";
  }
}

// The encoder's and the cross projection's weights are packed by the load; the first run finds
// every copy made, and freeing the model frees them.
TEST(WhisperRun, TheLoadPacksTheWeightsTheRunsRead) {
  const size_t before = vocrin::ggml_ext::packed_weight_copies();
  {
    Opened o;
    open(o, write_model("packed_at_load.gguf"));
    const size_t loaded = vocrin::ggml_ext::packed_weight_copies();
    // per encoder layer q/k/v, out, fc1, fc2; per decoder layer the cross keys and values
    EXPECT_GE(loaded, before + 2 * 4 + 2 * 2);
    ASSERT_EQ(run_once(o, tone(20000), VOCRIN_TIMESTAMPS_NONE), VOCRIN_STATUS_OK);
    EXPECT_EQ(vocrin::ggml_ext::packed_weight_copies(), loaded) << "the run packed nothing more";
  }
  EXPECT_EQ(vocrin::ggml_ext::packed_weight_copies(), before);
}

// A node that writes the thread count it is computed with.
void record_threads(ggml_tensor* dst, int ith, int nth, void*) {
  if (ith == 0) *static_cast<int32_t*>(dst->data) = nth;
}

// The thread count of one computation through the session's scheduler; -1 when it fails.
int32_t threads_of(vocrin_session* s) {
  ggml_tensor* out = nullptr;
  vocrin::graph::GraphStep step;
  step.ctx_bytes = 1 << 20;
  step.build = [&](ggml_context* ctx, const vocrin::graph::Tap&, ggml_cgraph*& g) {
    ggml_tensor* x = ggml_new_tensor_1d(ctx, GGML_TYPE_I32, 1);
    ggml_set_input(x);
    out = ggml_custom_4d(ctx, GGML_TYPE_I32, 1, 1, 1, 1, &x, 1, record_threads, GGML_N_TASKS_MAX, nullptr);
    ggml_set_output(out);
    g = ggml_new_graph(ctx);
    ggml_build_forward_expand(g, out);
    return VOCRIN_STATUS_OK;
  };
  if (vocrin::graph::run_step(s, step) != VOCRIN_STATUS_OK) return -1;
  int32_t n = 0;
  ggml_backend_tensor_get(out, &n, 0, sizeof n);
  return n;
}

// The sessions of one model share its back ends: each computes with its own thread count, whichever
// session set the back ends' count last.
TEST(WhisperRun, EachSessionComputesWithItsOwnThreadCount) {
  Opened o;
  open(o, write_model("own_threads.gguf"));  // two threads
  vocrin_session_params sp;
  vocrin_session_params_init(&sp);
  sp.n_threads = 3;
  vocrin_session* other = nullptr;
  ASSERT_EQ(vocrin_session_init(o.model, &sp, &other), VOCRIN_STATUS_OK);
  EXPECT_EQ(threads_of(o.session), 2);
  EXPECT_EQ(threads_of(other), 3);
  EXPECT_EQ(threads_of(o.session), 2);
  ASSERT_EQ(run_once(o, tone(20000), VOCRIN_TIMESTAMPS_NONE), VOCRIN_STATUS_OK);
  EXPECT_EQ(threads_of(other), 3) << "after a whole run of the other session";
  vocrin_session_free(other);
}

TEST(WhisperRun, TimingCountersAndDebugLines) {
  Opened o;
  open(o, write_model("perf.gguf"));
  const std::vector<float> pcm = tone(40000);  // two windows of 2 s

  setenv("VOCRIN_PERF_DEBUG", "cpu", 1);
  vocrin_test::LogCapture log;
  const vocrin_status st = run_once(o, pcm, VOCRIN_TIMESTAMPS_SEGMENT);
  unsetenv("VOCRIN_PERF_DEBUG");
  ASSERT_EQ(st, VOCRIN_STATUS_OK);

  const auto& p = o.s()->perf;
  const int windows = int(o.s()->chunk_traces.size());
  EXPECT_EQ(p.chunks, windows);
  EXPECT_EQ(p.enc_compute.n, windows);
  EXPECT_EQ(p.enc_build.n, windows);
  EXPECT_EQ(p.cross_compute.n, windows);
  EXPECT_EQ(p.prompt_compute.n, windows) << "one attempt per window";
  EXPECT_EQ(p.prompt_cpu.n, windows);
  EXPECT_GT(p.enc_compute.us, 0);
  EXPECT_GT(p.step_compute.n, 0);
  EXPECT_EQ(p.step_tget.n, p.step_compute.n);
  EXPECT_EQ(p.step_cpu.n, p.step_compute.n) << "every computed step row is post-processed";
  EXPECT_EQ(p.step_sample.n, p.step_cpu.n);
  EXPECT_EQ(p.enc_tget.n, 0);

  for (const char* line : {"[whisper-perf] chunks=", "[whisper-perf] enc    total=", "[whisper-perf] cross  total=",
                           "[whisper-perf] prompt total=", "[whisper-perf] step   total=",
                           "[whisper-perf] step avg us  build=", "[whisper-perf] prompt cpu  suppress=",
                           "[whisper-perf] step   cpu  suppress=", "[whisper-perf] step avg us  suppress="})
    EXPECT_EQ(log.count(line), 1) << line;
  char want[96];
  std::snprintf(want, sizeof want, "[whisper-perf] chunks=%d  encs=%d  crosses=%d  prompts=%d  steps=%d", windows,
                windows, windows, windows, p.step_compute.n);
  EXPECT_TRUE(log.contains(want)) << want;
  for (const auto& l : log.lines())
    if (l.text.find("[whisper-perf]") == 0) {
      EXPECT_EQ(l.level, VOCRIN_LOG_DEBUG);
    }

  // Without the variable nothing is printed; "1" prints the lines without the host-side split.
  vocrin_test::LogCapture quiet;
  ASSERT_EQ(run_once(o, pcm, VOCRIN_TIMESTAMPS_SEGMENT), VOCRIN_STATUS_OK);
  EXPECT_FALSE(quiet.contains("[whisper-perf]"));
  setenv("VOCRIN_PERF_DEBUG", "1", 1);
  vocrin_test::LogCapture plain;
  ASSERT_EQ(run_once(o, pcm, VOCRIN_TIMESTAMPS_SEGMENT), VOCRIN_STATUS_OK);
  unsetenv("VOCRIN_PERF_DEBUG");
  EXPECT_TRUE(plain.contains("[whisper-perf] step   total="));
  EXPECT_FALSE(plain.contains("cpu  suppress="));
}

// What a run leaves: texts, segments and the kept attempt of every window.
struct Decoded {
  std::string text, raw;
  std::vector<std::string> segments;
  std::vector<std::pair<int32_t, float>> kept;  // temperature index and average log-probability
  bool operator==(const Decoded&) const = default;
};

void PrintTo(const Decoded& d, std::ostream* os) {
  *os << "{text \"" << d.text << "\", raw \"" << d.raw << "\", " << d.segments.size() << " segments, kept";
  for (const auto& [index, avg] : d.kept) *os << " " << index << "/" << avg;
  *os << "}";
}

Decoded decoded(const Opened& o) {
  Decoded d;
  d.text = o.s()->text;
  d.raw = o.s()->raw_text;
  for (const auto& seg : o.s()->segments)
    d.segments.push_back(std::to_string(seg.start_ms) + "-" + std::to_string(seg.end_ms) + ":" + seg.text);
  for (const auto& t : o.s()->chunk_traces) d.kept.emplace_back(t.temperature_index, t.avg_logprob);
  return d;
}

TEST(WhisperRun, AReusedStepGraphDecodesWhatAGraphPerTokenDecodes) {
  Geometry long_ctx;
  long_ctx.n_ctx = 300;  // attempts of up to 256 steps
  const struct {
    std::string path;
    int32_t timestamps;
    float temperature, increment;  // 0.8, 0.2: a retried attempt at 1.0 with its own graph
    int samples;
  } cases[] = {
      {write_model("reuse.gguf"), VOCRIN_TIMESTAMPS_SEGMENT, 0.0f, 0.0f, 40000},  // two windows of 2 s
      {write_model("reuse.gguf"), VOCRIN_TIMESTAMPS_NONE, 0.0f, 0.0f, 40000},
      {write_pairs_model("reuse_pairs.gguf", long_ctx), VOCRIN_TIMESTAMPS_SEGMENT, 0.8f, 0.2f, 3200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.path << " timestamps " << c.timestamps);
    Opened o;
    open(o, c.path);
    auto* model = static_cast<WhisperModel*>(o.model);
    ASSERT_EQ(model->placement.primary_kind, vocrin::kBackendCpu);
    vocrin_whisper_run_ext ext;
    vocrin_whisper_run_ext_init(&ext);
    ext.temperature = c.temperature;
    ext.temperature_increment = c.increment;
    ext.seed = 5;
    vocrin_run_params rp;
    vocrin_run_params_init(&rp);
    rp.timestamps = c.timestamps;
    rp.extension = &ext;
    const std::vector<float> pcm = tone(c.samples);

    ASSERT_EQ(vocrin_run(o.session, pcm.data(), int32_t(pcm.size()), &rp), VOCRIN_STATUS_OK);
    const Decoded per_token = decoded(o);
    const vocrin::whisper::PerfCounters rebuilt = o.s()->perf;
    ASSERT_GT(rebuilt.step_compute.n, 0);
    EXPECT_EQ(rebuilt.step_build.n, rebuilt.step_compute.n) << "the CPU builds a graph per token";

    model->placement.primary_kind = vocrin::kBackendVulkan;
    vocrin_test::LogCapture log;
    ASSERT_EQ(vocrin_run(o.session, pcm.data(), int32_t(pcm.size()), &rp), VOCRIN_STATUS_OK);
    EXPECT_EQ(decoded(o), per_token);
    const vocrin::whisper::PerfCounters& reused = o.s()->perf;
    EXPECT_EQ(reused.step_compute.n, rebuilt.step_compute.n);
    EXPECT_EQ(reused.step_build.n, reused.prompt_compute.n) << "one step graph per attempt";
    EXPECT_EQ(reused.step_alloc.n, reused.step_compute.n);
    EXPECT_FALSE(log.contains("hit max_n_kv"));
    if (c.increment > 0.0f) {
      EXPECT_GT(reused.prompt_compute.n, int(per_token.kept.size())) << "some window was retried";
    }
  }
}

// Answers "stop" from its `from`-th question on.
struct AbortAfter {
  int from;
  std::atomic<int> asked{0};
  static int32_t ask(void* self) {
    auto* a = static_cast<AbortAfter*>(self);
    return a->asked.fetch_add(1) + 1 >= a->from ? 1 : 0;
  }
};

TEST(WhisperRun, AbortKeepsTheFinishedWindowsAndReachesIntoComputations) {
  Opened o;
  open(o, write_model("abort.gguf"));
  const std::vector<float> pcm = tone(16000 * 7);  // four windows of 2 s
  ASSERT_EQ(run_once(o, pcm, VOCRIN_TIMESTAMPS_SEGMENT), VOCRIN_STATUS_OK);
  ASSERT_GE(o.s()->chunk_traces.size(), 3u);

  {
    AbortAfter a{1};
    vocrin_session_set_abort_callback(o.session, AbortAfter::ask, &a);
    EXPECT_EQ(run_once(o, pcm, VOCRIN_TIMESTAMPS_SEGMENT), VOCRIN_STATUS_ABORTED);
    EXPECT_EQ(a.asked.load(), 1) << "stopped before the features";
  }
  {
    // The first question after the window's start comes from inside its encoder computation.
    AbortAfter a{3};
    vocrin_session_set_abort_callback(o.session, AbortAfter::ask, &a);
    EXPECT_EQ(run_once(o, pcm, VOCRIN_TIMESTAMPS_SEGMENT), VOCRIN_STATUS_ABORTED);
    const auto& p = o.s()->perf;
    EXPECT_EQ(p.enc_compute.n, 1);
    EXPECT_EQ(p.cross_compute.n, 0) << "nothing computed after the aborted encoder";
    EXPECT_TRUE(o.s()->chunk_traces.empty());
  }
  {
    // Stop once two windows are done: they form a valid partial result.
    const auto* traces = &o.s()->chunk_traces;
    vocrin_session_set_abort_callback(
        o.session,
        [](void* t) -> int32_t {
          return static_cast<const std::vector<vocrin_whisper_chunk_trace>*>(t)->size() >= 2 ? 1 : 0;
        },
        const_cast<std::vector<vocrin_whisper_chunk_trace>*>(traces));
    EXPECT_EQ(run_once(o, pcm, VOCRIN_TIMESTAMPS_SEGMENT), VOCRIN_STATUS_ABORTED);
    EXPECT_EQ(traces->size(), 2u);
    EXPECT_EQ(vocrin_returned_timestamp_kind(o.session), VOCRIN_TIMESTAMPS_SEGMENT) << "the partial result is valid";
  }
  vocrin_session_set_abort_callback(o.session, nullptr, nullptr);
}

// A model of F16 projections keeps an F32 cache unless the session asks for F16: the prompt's
// attention over an F16 cache sums in F16 and moves the logits.
TEST(WhisperRun, CacheIsF32UnlessTheSessionAsksForF16) {
  Geometry g;
  vocrin_kit::ModelWriter w(7);
  write_keys(w, g);
  write_weights(w, g, GGML_TYPE_F16);
  const std::string path = vocrin_kit::temp_file("f16_weights_cache.gguf");
  ASSERT_TRUE(w.write(path));
  const std::vector<float> pcm = tone(16000);
  std::string texts[3];
  for (int32_t kv_type : {0, 1, 2}) {
    SCOPED_TRACE(kv_type);
    Opened o;
    ASSERT_EQ(vocrin_model_load_file(path.c_str(), nullptr, &o.model), VOCRIN_STATUS_OK);
    ASSERT_EQ(o.m()->weights.dec_layers[0].self_q_w->type, GGML_TYPE_F16);
    vocrin_session_params sp;
    vocrin_session_params_init(&sp);
    sp.n_threads = 2;
    sp.kv_type = kv_type;
    ASSERT_EQ(vocrin_session_init(o.model, &sp, &o.session), VOCRIN_STATUS_OK);
    ASSERT_EQ(run_once(o, pcm, VOCRIN_TIMESTAMPS_NONE), VOCRIN_STATUS_OK);
    ASSERT_NE(o.s()->kv.k_self, nullptr);
    const ggml_type want = kv_type == 2 ? GGML_TYPE_F16 : GGML_TYPE_F32;
    EXPECT_EQ(o.s()->kv.k_self->type, want);
    EXPECT_EQ(o.s()->kv.v_cross->type, want);
    texts[kv_type] = text_of(o);
  }
  EXPECT_EQ(texts[0], texts[1]);
}

}  // namespace
