// The batched Whisper run on tiny random models: every item gives what the single run gives,
// whether the whole batch falls back to single runs (CPU placement and the other fallbacks) or is
// decoded together (a pretended GPU placement whose compute still runs on the CPU); the cache it
// keeps, the seeds of its items, its timing line and an abort.
#include <ggml-cpu.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <cmath>
#include <ostream>

#include "core/backend_select.h"
#include "kit/kit.h"
#include "test_family.h"
#include "whisper/opened_whisper.h"
#include "whisper/tiny_whisper.h"
#include "whisper/whisper.h"

namespace {

using namespace whisper_test;
using vocrin::whisper::WhisperModel;
using vocrin::whisper::WhisperSession;

// The phase (f0 + 300t)t makes the pitch rise by 600 Hz per second from f0: 31000 samples from 300
// Hz end near 1460 Hz. Different starting pitches and lengths give the items different audio, so
// that results swapped between rows can show up.
std::vector<float> chirp(int n, float f0) {
  std::vector<float> pcm(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) {
    const float t = float(i) / 16000.0f;
    pcm[size_t(i)] = 0.3f * std::sin(2.0f * 3.14159265f * (f0 + 300.0f * t) * t);
  }
  return pcm;
}

// Loaded on the CPU; `kind` is the placement kind the run sees.
void open(Opened& o, const std::string& path, int32_t kind) {
  // A failed ASSERT leaves only this helper, which is why callers wrap it in
  // ASSERT_NO_FATAL_FAILURE.
  ASSERT_FALSE(path.empty());
  vocrin_model_load_params lp;
  vocrin_model_load_params_init(&lp);
  lp.backend = VOCRIN_BACKEND_CPU;
  ASSERT_EQ(vocrin_model_load_file(path.c_str(), &lp, &o.model), VOCRIN_STATUS_OK);
  // Overwritten after loading, so the weights stay in CPU memory, and before the session is
  // created, so the session is set up under the pretended kind too.
  static_cast<WhisperModel*>(o.model)->placement.primary_kind = kind;
  vocrin_session_params sp;
  vocrin_session_params_init(&sp);
  sp.n_threads = 2;
  ASSERT_EQ(vocrin_session_init(o.model, &sp, &o.session), VOCRIN_STATUS_OK);
}

// The part of a result that a single run and a batch item must share, copied out so that it
// outlives the next run on the session.
struct Outcome {
  vocrin_status status = VOCRIN_STATUS_OK;
  std::string text, raw, language;
  int32_t timestamp_kind = 0;
  std::vector<std::string> segments;  // "start-end:text"
  bool operator==(const Outcome& o) const {
    return status == o.status && text == o.text && raw == o.raw && language == o.language &&
           timestamp_kind == o.timestamp_kind && segments == o.segments;
  }
};

// GoogleTest finds this by its name when a comparison fails. It prints only the number of
// segments, so two outcomes that differ only inside a segment look alike in the message.
void PrintTo(const Outcome& o, std::ostream* os) {
  *os << "{status " << o.status << ", text \"" << o.text << "\", raw \"" << o.raw << "\", lang \"" << o.language
      << "\", ts " << o.timestamp_kind << ", " << o.segments.size() << " segments}";
}

// A template because it serves both the session's own segments and those of a batch result; the
// common string form makes the two comparable.
template <class Segments>
std::vector<std::string> segment_list(const Segments& segs) {
  std::vector<std::string> out;
  for (const auto& s : segs) out.push_back(std::to_string(s.start_ms) + "-" + std::to_string(s.end_ms) + ":" + s.text);
  return out;
}

// The batch's inputs: a null buffer, a buffer of no samples, chirps of different lengths within
// one window and one longer than a window (the long form).
struct Inputs {
  // Tests refer to these by index: 0 and 1 are the invalid ones, 2 to 4 fit in a window of 32000
  // samples, and 5, with 40000, does not.
  std::vector<std::vector<float>> audio{{}, std::vector<float>(8, 0.1f), chirp(9000, 200.0f), chirp(20000, 500.0f),
                                        chirp(31000, 300.0f), chirp(40000, 400.0f)};
  // These point into the audio buffers of the object that was constructed. A copy of Inputs copies
  // the pointers as they are, so the original must outlive its copies.
  std::vector<const float*> ptrs;
  std::vector<int32_t> counts;
  Inputs() {
    for (const auto& a : audio) ptrs.push_back(a.empty() ? nullptr : a.data());
    for (const auto& a : audio) counts.push_back(int32_t(a.size()));
    counts[1] = 0;  // samples there, but none counted
  }
  int32_t n() const { return int32_t(ptrs.size()); }
};

// rp.extension points to the ext of this very object, so a copied Params would still use the ext
// of the original. Changes made to ext after construction are seen by the run.
struct Params {
  vocrin_whisper_run_ext ext;
  vocrin_run_params rp;
  explicit Params(int32_t timestamps, const char* language = nullptr) {
    vocrin_whisper_run_ext_init(&ext);
    ext.temperature_increment = 0.0f;  // greedy, one temperature
    ext.seed = 5;
    vocrin_run_params_init(&rp);
    rp.timestamps = timestamps;
    rp.language = language;
    rp.extension = &ext;
  }
};

Outcome from_session(const Opened& o, vocrin_status st) {
  Outcome r;
  r.status = st;
  // After a failure only the status counts: the other fields keep their defaults, so whatever the
  // session holds from an earlier run cannot leak into a comparison.
  if (st != VOCRIN_STATUS_OK) return r;
  const WhisperSession* s = o.s();
  r.text = s->text;
  r.raw = s->raw_text;
  r.language = s->language;
  r.timestamp_kind = s->timestamp_kind;
  r.segments = segment_list(s->segments);
  return r;
}

// The reference for the batch tests: the items run one after the other on the same session, each
// result being copied before the next run.
std::vector<Outcome> singles(const Opened& o, const Inputs& in, const Params& p) {
  std::vector<Outcome> out;
  for (int32_t k = 0; k < in.n(); ++k) {
    // An item without samples is not run at all; its expected outcome, the invalid-argument status
    // with empty fields, is written down directly.
    if (in.ptrs[size_t(k)] == nullptr || in.counts[size_t(k)] < 1) {
      out.push_back(Outcome{VOCRIN_STATUS_INVALID_ARGUMENT});
      continue;
    }
    out.push_back(from_session(o, vocrin_run(o.session, in.ptrs[size_t(k)], in.counts[size_t(k)], &p.rp)));
  }
  return out;
}

std::vector<Outcome> batch(const Opened& o, const Inputs& in, const Params& p,
                           vocrin_status want = VOCRIN_STATUS_OK) {
  // run_batch is called through the model's ops table and appends to this vector, so results of an
  // earlier call have to go first.
  o.s()->batch_results.clear();
  // EXPECT and not ASSERT, since a fatal assertion cannot be used in a function that returns a
  // value.
  EXPECT_EQ(o.m()->ops->run_batch(o.session, in.ptrs.data(), in.counts.data(), in.n(), &p.rp), want);
  std::vector<Outcome> out;
  for (const auto& r : o.s()->batch_results) {
    Outcome x;
    x.status = r.status;
    if (r.status == VOCRIN_STATUS_OK) {
      x.text = r.text;
      x.raw = r.raw_text;
      x.language = r.language;
      x.timestamp_kind = r.timestamp_kind;
      x.segments = segment_list(r.segments);
    }
    out.push_back(std::move(x));
  }
  return out;
}

std::string multilingual_model() {
  Geometry g;
  g.multilingual = true;
  return write_model("batch_multi.gguf", g, 11);
}

// For each case the single runs on the CPU placement set the expected outcomes, which the batch
// must then match on both placements. The later steps reuse the second session on purpose, to see
// how its cache changes from call to call.
TEST(WhisperBatch, EveryItemGetsWhatTheSingleRunGives) {
  const Inputs in;
  struct Case {
    bool multilingual;
    int32_t timestamps;
    const char* language;
  };
  const Case cases[] = {{false, VOCRIN_TIMESTAMPS_NONE, nullptr},
                        {false, VOCRIN_TIMESTAMPS_SEGMENT, nullptr},
                        {true, VOCRIN_TIMESTAMPS_NONE, nullptr},
                        {true, VOCRIN_TIMESTAMPS_SEGMENT, "de"}};
  // Both files are written once and shared by the cases, so every session of a case loads the same
  // weights.
  const std::string english = write_model("batch_en.gguf"), multi = multilingual_model();
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "multilingual " << c.multilingual << ", timestamps " << c.timestamps
                                    << ", language " << (c.language != nullptr ? c.language : "none"));
    const std::string& path = c.multilingual ? multi : english;
    const Params p(c.timestamps, c.language);
    Opened cpu;
    ASSERT_NO_FATAL_FAILURE(open(cpu, path, vocrin::kBackendCpu));
    const std::vector<Outcome> want = singles(cpu, in, p);
    // These checks keep the comparisons below meaningful: without them, a batch and single runs
    // that all fail in the same way would count as equal.
    ASSERT_EQ(want[0].status, VOCRIN_STATUS_INVALID_ARGUMENT);
    for (size_t k = 2; k < want.size(); ++k) ASSERT_EQ(want[k].status, VOCRIN_STATUS_OK) << k;
    // With no language given, a multilingual model has to fill one in for each valid item.
    if (c.multilingual && c.language == nullptr) {
      for (size_t k = 2; k < want.size(); ++k) EXPECT_FALSE(want[k].language.empty()) << "detected, item " << k;
    }

    EXPECT_EQ(batch(cpu, in, p), want) << "one by one on the CPU placement";
    // The single-run cache has one row block, which shows that the items were not decoded
    // together.
    EXPECT_EQ(cpu.s()->kv.n_batch, 1);

    Opened gpu;
    ASSERT_NO_FATAL_FAILURE(open(gpu, path, vocrin::kBackendVulkan));
    EXPECT_EQ(batch(gpu, in, p), want) << "decoded together, the long one after them";

    // Without the long item the batch leaves its cache behind.
    Inputs short_in = in;
    // Drops item 5, the long one, whose single run at the end would replace the batched cache.
    // Five items remain, and the two invalid ones among them still count in n_batch below.
    short_in.ptrs.pop_back();
    short_in.counts.pop_back();
    const std::vector<Outcome> want_short(want.begin(), want.end() - 1);
    EXPECT_EQ(batch(gpu, short_in, p), want_short);
    const vocrin::whisper::KvCache& kv = gpu.s()->kv;
    EXPECT_EQ(kv.n_batch, short_in.n()) << "a cache row block for every item of the call";
    EXPECT_EQ(kv.T_enc, 100) << "one window of 200 frames";
    EXPECT_EQ(kv.n_ctx, 24) << "capped at the decoder context";
    ASSERT_NE(kv.k_self, nullptr);
    EXPECT_STREQ(ggml_get_name(kv.k_self), "kv_self_k_b");
    EXPECT_TRUE(kv.cross_filled);

    gpu.s()->kv.T_enc_padded = -1;  // untouched when the cache is reused, set when it is made anew
    EXPECT_EQ(batch(gpu, short_in, p), want_short) << "the second batch of the same shape";
    EXPECT_EQ(gpu.s()->kv.T_enc_padded, -1) << "the cache was reused";

    // The next single run makes its own cache again.
    EXPECT_EQ(from_session(gpu, vocrin_run(gpu.session, in.ptrs[3], in.counts[3], &p.rp)), want[3]);
    EXPECT_EQ(gpu.s()->kv.n_batch, 1);
  }
}

// Each case has one reason not to decode together, although the placement would allow it. The
// outcomes must still equal the single runs, and the session must not hold a batched cache.
TEST(WhisperBatch, FallsBackToSingleRunsForTheWholeBatch) {
  const std::string path = write_model("batch_fallback.gguf");
  struct Case {
    const char* name;
    int32_t n;  // first n inputs
    int32_t timestamps;
    bool flash_off;
  };
  const Case cases[] = {{"one item", 1, VOCRIN_TIMESTAMPS_NONE, false},
                        {"decoder flash attention off", 6, VOCRIN_TIMESTAMPS_NONE, true},
                        {"word timestamps", 6, VOCRIN_TIMESTAMPS_WORD, false}};
  Inputs in;
  // Removes the two invalid inputs, so that the case with one item gets a valid one, the chirp of
  // 9000 samples.
  in.ptrs.erase(in.ptrs.begin(), in.ptrs.begin() + 2);
  in.counts.erase(in.counts.begin(), in.counts.begin() + 2);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Inputs sub = in;
    // Four inputs are left, so an n of 6 is cut to 4 and means all of them.
    sub.ptrs.resize(size_t(std::min<int32_t>(c.n, in.n())));
    sub.counts.resize(sub.ptrs.size());
    const Params p(c.timestamps);
    Opened cpu;
    ASSERT_NO_FATAL_FAILURE(open(cpu, path, vocrin::kBackendCpu));
    const std::vector<Outcome> want = singles(cpu, sub, p);
    Opened gpu;
    ASSERT_NO_FATAL_FAILURE(open(gpu, path, vocrin::kBackendVulkan));
    // Set only on this session: the reference runs keep their own setting, and the outcomes are
    // still expected to agree.
    if (c.flash_off) gpu.s()->decoder_use_flash = false;
    vocrin_test::LogCapture log;
    EXPECT_EQ(batch(gpu, sub, p), want);
    // A null tensor is accepted as well, for a session in which no run got as far as making a
    // cache.
    const ggml_tensor* k_self = gpu.s()->kv.k_self;
    EXPECT_TRUE(k_self == nullptr || std::string(ggml_get_name(k_self)) == "kv_self_k") << "no batched cache";
    EXPECT_FALSE(log.contains("requires flash path"));
    // Here equality alone would say little about the reason, so the refusal itself is checked for
    // every item.
    if (c.timestamps == VOCRIN_TIMESTAMPS_WORD) {
      for (const Outcome& o : want) EXPECT_EQ(o.status, VOCRIN_STATUS_UNSUPPORTED_TIMESTAMPS);
    }
  }
}

TEST(WhisperBatch, EachItemSamplesWithItsOwnSeed) {
  // Sampling at a high temperature: item k of a batch draws what a single run seeded with the
  // batch seed + k draws; a seed of 0 stands for 1463005566.
  const std::string path = write_model("batch_seed.gguf");
  Inputs in;
  // The three chirps that fit in one window; none of them is invalid or needs the long form, so
  // item k is also row k of the batch.
  in.ptrs = {in.audio[2].data(), in.audio[3].data(), in.audio[4].data()};
  in.counts = {int32_t(in.audio[2].size()), int32_t(in.audio[3].size()), int32_t(in.audio[4].size())};
  for (uint32_t seed : {7u, 0u}) {
    SCOPED_TRACE(seed);
    const uint32_t base = seed != 0 ? seed : 1463005566u;
    Opened cpu;
    ASSERT_NO_FATAL_FAILURE(open(cpu, path, vocrin::kBackendCpu));
    std::vector<Outcome> want;
    // With a seed of 7 the reference runs use 7, 8 and 9. The zero case spells out its
    // replacement, so its runs use 1463005566, 1463005567 and 1463005568.
    for (int32_t k = 0; k < in.n(); ++k) {
      Params p(VOCRIN_TIMESTAMPS_NONE);
      p.ext.temperature = 1.0f;
      p.ext.seed = base + uint32_t(k);
      want.push_back(from_session(cpu, vocrin_run(cpu.session, in.ptrs[size_t(k)], in.counts[size_t(k)], &p.rp)));
    }
    Params p(VOCRIN_TIMESTAMPS_NONE);
    p.ext.temperature = 1.0f;
    // The batch gets the seed as given, 0 included, and has to work out the replacement and the
    // offsets per item by itself.
    p.ext.seed = seed;
    Opened gpu;
    ASSERT_NO_FATAL_FAILURE(open(gpu, path, vocrin::kBackendVulkan));
    EXPECT_EQ(batch(gpu, in, p), want);
    // Three row blocks prove that the items were decoded together; a fall back to single runs
    // would leave 1 here and could pass the comparison above.
    EXPECT_EQ(gpu.s()->kv.n_batch, in.n());
  }
}

TEST(WhisperBatch, TimingLineCountsTheTemperaturesAndTheSerialItems) {
  const Inputs in;
  struct Case {
    float increment;
    int tiers;
  };
  const std::string path = write_model("batch_perf.gguf");
  Opened gpu;
  ASSERT_NO_FATAL_FAILURE(open(gpu, path, vocrin::kBackendVulkan));
  // The variable belongs to the whole process, so it must be removed before the test ends. Only
  // EXPECT checks stand between here and unsetenv, so no early return can skip that.
  setenv("VOCRIN_PERF_DEBUG", "1", 1);
  // The temperatures go from 0 up to 1: a step of 0.2 gives 0, 0.2, 0.4, 0.6, 0.8 and 1.0, hence
  // 6; a step of 0.5 gives 0, 0.5 and 1.0, hence 3; a step of 0 leaves just the first.
  for (const Case& c : {Case{0.2f, 6}, Case{0.0f, 1}, Case{0.5f, 3}}) {
    SCOPED_TRACE(c.increment);
    Params p(VOCRIN_TIMESTAMPS_NONE);
    p.ext.temperature_increment = c.increment;
    vocrin_test::LogCapture log;
    batch(gpu, in, p);
    char want[128];
    // Of the six items, three are decoded together and the long one runs alone; the two invalid
    // ones appear in n but in neither of the other counts.
    std::snprintf(want, sizeof want, "whisper run_batch: n=6 batched=3 serial=1 tiers=%d want_ts=0 T_enc_max=100",
                  c.tiers);
    // One line for the whole batch, not one per temperature or item.
    EXPECT_EQ(log.count(want), 1) << want;
    EXPECT_TRUE(log.contains(" (cap 24) prompt=2\n  mel=")) << "capped at the decoder context";
    for (const auto& l : log.lines())
      if (l.text.find("whisper run_batch:") == 0) {
        EXPECT_EQ(l.level, VOCRIN_LOG_DEBUG);
      }
  }
  unsetenv("VOCRIN_PERF_DEBUG");
  // The same session must fall silent once the variable is gone, so its value may not be
  // remembered from an earlier run.
  vocrin_test::LogCapture quiet;
  batch(gpu, in, Params(VOCRIN_TIMESTAMPS_NONE));
  EXPECT_FALSE(quiet.contains("whisper run_batch:"));
}

TEST(WhisperBatch, ItemsThatGoOnAfterTheirLastSegmentAreRedoneBySingleRuns) {
  // Each window ends on a timestamp pair inside it, and the single run resumes from there.
  const std::string path = write_pairs_model("batch_pairs.gguf");
  ASSERT_FALSE(path.empty());
  const Inputs in;
  // Segment timestamps are asked for because this model can hardly produce anything else.
  const Params p(VOCRIN_TIMESTAMPS_SEGMENT);
  Opened cpu;
  ASSERT_NO_FATAL_FAILURE(open(cpu, path, vocrin::kBackendCpu));
  const std::vector<Outcome> want = singles(cpu, in, p);
  Opened gpu;
  ASSERT_NO_FATAL_FAILURE(open(gpu, path, vocrin::kBackendVulkan));
  setenv("VOCRIN_PERF_DEBUG", "1", 1);
  vocrin_test::LogCapture log;
  const std::vector<Outcome> got = batch(gpu, in, p);
  // Removed right after the run, before the checks, so that it cannot affect later tests.
  unsetenv("VOCRIN_PERF_DEBUG");
  EXPECT_EQ(got, want);
  // The counts overlap: the three short items are in batched and again in serial, where the long
  // one makes the fourth, so 3 + 4 exceeds the number of items.
  EXPECT_TRUE(log.contains("whisper run_batch: n=6 batched=3 serial=4 ")) << "the three short ones and the long one";
}

// Answers "stop" from its `from`-th question on; counts the questions.
struct AbortAfter {
  int from;
  // Atomic because the callback may be asked from computing threads while the test reads the
  // count.
  std::atomic<int> asked{0};
  static int32_t ask(void* self) {
    auto* a = static_cast<AbortAfter*>(self);
    // fetch_add returns the count before the increment, so the added 1 numbers the questions from
    // 1: with from = 1 the very first is answered with stop. Later questions get the same answer.
    return a->asked.fetch_add(1) + 1 >= a->from ? 1 : 0;
  }
};

TEST(WhisperBatch, AbortStopsTheBatchWithNothingAppended) {
  const std::string path = write_model("batch_abort.gguf");
  const Inputs in;
  const Params p(VOCRIN_TIMESTAMPS_NONE);
  Opened gpu;
  ASSERT_NO_FATAL_FAILURE(open(gpu, path, vocrin::kBackendVulkan));
  // A limit that is never reached: this run completes and only measures how many questions a whole
  // batch asks.
  AbortAfter never{1 << 30};
  vocrin_session_set_abort_callback(gpu.session, AbortAfter::ask, &never);
  ASSERT_EQ(batch(gpu, in, p).size(), 6u);
  const int questions = never.asked.load();
  // With at least 5 questions the three points below are distinct and above zero; 5 gives 1, 2 and
  // 3.
  ASSERT_GT(questions, 4);
  // Before the first encoding, inside the batched decoding and in the single runs at the end: the
  // question counts inside computations vary with the threads, so these points are approximate.
  for (int from : {1, questions / 2, questions * 3 / 4}) {
    SCOPED_TRACE(from);
    AbortAfter a{from};
    // The session keeps a pointer to this local, so each round installs its own before running,
    // and the callback is cleared after the loop.
    vocrin_session_set_abort_callback(gpu.session, AbortAfter::ask, &a);
    // Cleared by hand so that the check at the end of the round sees the flag set by this run.
    gpu.s()->aborted = 0;
    // The helper empties the results first, so an empty list means that even items finished before
    // the stop were not appended.
    EXPECT_TRUE(batch(gpu, in, p, VOCRIN_STATUS_ABORTED).empty());
    EXPECT_EQ(gpu.s()->aborted, 1);
  }
  vocrin_session_set_abort_callback(gpu.session, nullptr, nullptr);
}

// Checks the cache allocation on its own, with a bare CPU backend and no model.
TEST(WhisperBatch, BatchedCacheLayoutAndNames) {
  ggml_backend_t cpu = ggml_backend_cpu_init();
  ASSERT_NE(cpu, nullptr);
  struct Case {
    int n_batch, T_enc;
    const char* self_name;
    int cross_rows;  // per utterance
  };
  const int d = 32, layers = 2, n_ctx = 24;
  // A single cache rounds its cross rows up to a multiple of 256, 100 to 256 and 1500 to 1536,
  // while a batched one keeps the exact 100. A batch size of 0 is treated as 1.
  for (const Case& c : {Case{1, 100, "kv_self_k", 256}, Case{0, 1500, "kv_self_k", 1536}, Case{3, 100, "kv_self_k_b", 100}}) {
    SCOPED_TRACE(c.n_batch);
    vocrin::whisper::KvCache kv;
    ASSERT_TRUE(vocrin::whisper::kv_cache_init_batched(&kv, cpu, n_ctx, c.T_enc, d, layers, c.n_batch, GGML_TYPE_F16));
    const int b = std::max(c.n_batch, 1);
    EXPECT_STREQ(ggml_get_name(kv.k_self), c.self_name);
    // Derives the cross name by swapping the six characters after the prefix: kv_self_k becomes
    // kv_cross_v, and kv_self_k_b becomes kv_cross_v_b.
    EXPECT_EQ(std::string(ggml_get_name(kv.v_cross)), std::string(c.self_name).replace(3, 6, "cross_v"));
    EXPECT_EQ(kv.n_batch, b);
    EXPECT_EQ(kv.T_enc, c.T_enc);
    EXPECT_EQ(kv.T_enc_padded, c.cross_rows);
    // For a batch of 3 this is 32 * 2 * 24 * 3 = 4608 elements, and the cross tensor below has 32
    // * 2 * 100 * 3 = 19200.
    EXPECT_EQ(ggml_nelements(kv.k_self), int64_t(d) * layers * n_ctx * b);
    EXPECT_EQ(ggml_nelements(kv.v_cross), int64_t(d) * layers * c.cross_rows * b);
    EXPECT_EQ(kv.k_self->type, GGML_TYPE_F16);
    // Releasing also puts the row count back to that of a single run.
    kv.release();
    EXPECT_EQ(kv.n_batch, 1);
  }
  vocrin::whisper::KvCache kv;
  vocrin_test::LogCapture log;
  // A cache type that is not supported must be refused with a log line, leaving no context behind
  // in kv.
  EXPECT_FALSE(vocrin::whisper::kv_cache_init_batched(&kv, cpu, n_ctx, 100, d, layers, 3, 2));
  EXPECT_TRUE(log.contains("whisper kv_cache(batched): unsupported kv_type=2"));
  EXPECT_EQ(kv.ctx, nullptr);
  ggml_backend_free(cpu);
}

}  // namespace
