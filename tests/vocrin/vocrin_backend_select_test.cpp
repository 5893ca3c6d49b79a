// Placement on the CPU back end and the thread helpers.
#include <ggml-backend.h>
#include <gtest/gtest.h>

#include <thread>

#include "core/backend_select.h"
#include "core/graph_common.h"
#include "core/model_session_base.h"
#include "test_family.h"

namespace {

using vocrin::BackendPlacement;
using vocrin_test::LogCapture;

ggml_backend_dev_t cpu_device() { return ggml_backend_dev_by_type(GGML_BACKEND_DEVICE_TYPE_CPU); }

// The strict request must give exactly one backend, which is also the primary. Releasing has to
// empty the list and clear the primary, so that no pointer to a freed backend stays behind.
TEST(VocrinBackendSelect, StrictCpuIsOneBackend) {
  LogCapture log;
  BackendPlacement p;
  ASSERT_EQ(vocrin::select_backend(VOCRIN_BACKEND_CPU, nullptr, "fam", &p), 0);
  ASSERT_EQ(p.backends.size(), 1u);
  EXPECT_EQ(p.primary, p.backends[0]);
  EXPECT_EQ(p.primary_kind, vocrin::kBackendCpu);
  EXPECT_TRUE(log.contains("fam: using cpu backend (strict)"));
  vocrin::release_placement(&p);
  EXPECT_TRUE(p.backends.empty());
  EXPECT_EQ(p.primary, nullptr);
}

TEST(VocrinBackendSelect, CpuWithAccelAndAuto) {
  LogCapture log;
  BackendPlacement p;
  ASSERT_EQ(vocrin::select_backend(VOCRIN_BACKEND_CPU_ACCEL, nullptr, "fam", &p), 0);
  EXPECT_TRUE(log.contains("fam: using cpu backend (with accel)"));
  // The CPU comes last because the ggml scheduler prefers earlier backends and expects the CPU at
  // the end as the fallback. Accelerators, where there are some, stand before it.
  EXPECT_EQ(p.backends.back(), p.primary);
  vocrin::release_placement(&p);
  // The same placement is used again, which relies on release_placement leaving it as good as new.
  ASSERT_EQ(vocrin::select_backend(VOCRIN_BACKEND_AUTO, nullptr, "fam", &p), 0);
  EXPECT_EQ(p.primary_kind, vocrin::kBackendCpu);  // no GPU here
  EXPECT_EQ(p.backends.back(), p.primary);
  vocrin::release_placement(&p);
}

// Each refusal has to return its own status and leave one error line. A value outside the request
// enum, or a device that doesn't fit the request, is an invalid argument; a known backend that
// this machine lacks is a backend error.
TEST(VocrinBackendSelect, RefusalsAreLoggedOnce) {
  LogCapture log;
  BackendPlacement p;
  EXPECT_EQ(vocrin::select_backend(7, nullptr, "fam", &p), VOCRIN_STATUS_INVALID_ARGUMENT);
  EXPECT_EQ(p.requested, 0);
  EXPECT_TRUE(log.contains("fam: invalid vocrin_backend_request value 7"));
  EXPECT_EQ(vocrin::select_backend(7, cpu_device(), "fam", &p), VOCRIN_STATUS_INVALID_ARGUMENT);
  // Two calls so far, one without a device and one with, so two lines: a refusal that logged twice
  // would raise the count.
  EXPECT_EQ(log.count("fam: invalid vocrin_backend_request value 7"), 2);
  EXPECT_EQ(vocrin::select_backend(VOCRIN_BACKEND_METAL, cpu_device(), "fam", &p), VOCRIN_STATUS_INVALID_ARGUMENT);
  EXPECT_TRUE(log.contains("fam: selected cpu device does not match requested metal backend"));
  EXPECT_EQ(vocrin::select_backend(VOCRIN_BACKEND_VULKAN, nullptr, "fam", &p), VOCRIN_STATUS_BACKEND_ERROR);
  EXPECT_TRUE(log.contains("fam: vulkan backend requested but not available"));
  // The address of a local int is a non-null handle that no registry knows. It has to be refused
  // by comparing it with the registered devices, since reading through it as a device would be
  // invalid.
  int not_a_device = 0;
  EXPECT_EQ(vocrin::select_backend(VOCRIN_BACKEND_AUTO, reinterpret_cast<ggml_backend_dev_t>(&not_a_device), "fam", &p),
            VOCRIN_STATUS_INVALID_ARGUMENT);
  EXPECT_TRUE(log.contains("fam: device handle is not registered with this runtime"));
  // Covers the lines of all the calls above, so a refused request may not leave an informational
  // line either.
  for (const auto& l : log.lines()) EXPECT_EQ(l.level, VOCRIN_LOG_ERROR);
}

TEST(VocrinBackendSelect, ASelectedCpuDevice) {
  LogCapture log;
  BackendPlacement p;
  ASSERT_EQ(vocrin::select_backend(VOCRIN_BACKEND_CPU, cpu_device(), "fam", &p), 0);
  ASSERT_EQ(p.backends.size(), 1u);  // no second CPU backend
  EXPECT_EQ(p.primary_kind, vocrin::kBackendCpu);
  EXPECT_TRUE(log.contains("fam: using selected cpu device: "));
  vocrin::release_placement(&p);
}

// The values 0 and 9 lie just outside the named 1 and 8 and must give a text, not null. For GPU
// types the device name picks the kind, with plain GPU for a null or unmatched name; an
// accelerator keeps its kind whatever its name.
TEST(VocrinBackendSelect, KindNames) {
  EXPECT_STREQ(vocrin::backend_kind_name(1), "cpu");
  EXPECT_STREQ(vocrin::backend_kind_name(8), "gpu");
  EXPECT_STREQ(vocrin::backend_kind_name(0), "unknown");
  EXPECT_STREQ(vocrin::backend_kind_name(9), "unknown");
  EXPECT_EQ(vocrin::backend_kind_of(GGML_BACKEND_DEVICE_TYPE_GPU, "Metal"), vocrin::kBackendMetal);
  EXPECT_EQ(vocrin::backend_kind_of(GGML_BACKEND_DEVICE_TYPE_IGPU, "MTL0"), vocrin::kBackendMetal);
  EXPECT_EQ(vocrin::backend_kind_of(GGML_BACKEND_DEVICE_TYPE_GPU, "CUDA0"), vocrin::kBackendCuda);
  EXPECT_EQ(vocrin::backend_kind_of(GGML_BACKEND_DEVICE_TYPE_GPU, "vulkan"), vocrin::kBackendGpu);  // case matters
  EXPECT_EQ(vocrin::backend_kind_of(GGML_BACKEND_DEVICE_TYPE_GPU, nullptr), vocrin::kBackendGpu);
  EXPECT_EQ(vocrin::backend_kind_of(GGML_BACKEND_DEVICE_TYPE_ACCEL, "x"), vocrin::kBackendAccel);
  EXPECT_EQ(vocrin::device_backend_kind(nullptr), vocrin::kBackendNone);
  EXPECT_EQ(vocrin::device_backend_kind(cpu_device()), vocrin::kBackendCpu);
}

// The first call has to clear the pointers it frees, or the second would free them again. Here it
// also runs on a session that never built anything.
TEST(VocrinBackendSelect, FreeComputeTwiceIsHarmless) {
  vocrin_session s;
  s.free_compute();
  s.free_compute();
  EXPECT_EQ(s.sched, nullptr);
  EXPECT_EQ(s.compute_ctx, nullptr);
}

// Zero and negative requests mean all hardware threads, and larger ones are cut to that number.
// set_backend_threads differs: zero gives the compute default, and it returns its count even with
// no scheduler to apply it to.
TEST(VocrinThreads, ResolveAndBackendThreads) {
  const int32_t h = vocrin::hardware_threads();
  ASSERT_GE(h, 1);
  EXPECT_EQ(vocrin::resolve_threads(0), h);
  EXPECT_EQ(vocrin::resolve_threads(-3), h);
  EXPECT_EQ(vocrin::resolve_threads(h + 1), h);
  EXPECT_EQ(vocrin::resolve_threads(1), 1);
  EXPECT_EQ(vocrin::set_backend_threads(nullptr, 0), vocrin::default_compute_threads());
  EXPECT_EQ(vocrin::set_backend_threads(nullptr, 12), 12);  // explicit requests are not capped

  ggml_backend_t cpu = ggml_backend_init_by_type(GGML_BACKEND_DEVICE_TYPE_CPU, nullptr);
  ASSERT_NE(cpu, nullptr);
  ggml_backend_t backends[] = {cpu};
  ggml_backend_sched_t sched = ggml_backend_sched_new(backends, nullptr, 1, 64, false, true);
  ASSERT_NE(sched, nullptr);
  EXPECT_EQ(vocrin::set_backend_threads(sched, 3), 3);
  // The scheduler goes first, because it holds a pointer to the backend without owning it.
  vocrin::contained_sched_free(sched);
  vocrin::contained_backend_free(cpu);
}

// (package, core) of each usable CPU -> the default thread count.
TEST(VocrinThreads, DefaultCountsPhysicalCoresUpToTheCap) {
  using Cpus = std::vector<std::pair<int, int>>;
  // Distinct (package, core) pairs are counted, so {0,0} listed twice is one core while {0,0} and
  // {1,0} are two. The empty list still gives one thread. The last row has eight cores and expects
  // the cap, which holds only while the cap is at most eight.
  const struct {
    Cpus cpus;
    int32_t want;
  } cases[] = {
      {{}, 1},                                      // nothing readable
      {{{0, 0}}, 1},                                // one CPU
      {{{0, 0}, {0, 0}, {0, 1}, {0, 1}}, 2},        // two cores with two hardware threads each
      {{{0, 0}, {1, 0}}, 2},                        // same core id in two packages
      {{{0, 0}, {0, 1}, {0, 2}, {0, 3}, {0, 4}, {0, 5}, {0, 6}, {0, 7}}, vocrin::kDefaultThreadCap},
  };
  for (const auto& c : cases) EXPECT_EQ(vocrin::threads_for_cores(c.cpus, vocrin::kDefaultThreadCap), c.want);
  const int32_t d = vocrin::default_compute_threads();
  EXPECT_GE(d, 1);
  EXPECT_LE(d, std::min(vocrin::hardware_threads(), vocrin::kDefaultThreadCap));
}

// The default for one run beside the system's other runnable tasks: workers that sleep at a
// barrier keep every core (each thread is one more share of the CPUs), spinning ones take only the
// CPUs the others leave free.
TEST(VocrinThreads, RunsBesideBusyTasksKeepTheirCoresOnlyWhenTheWorkersWaitPassively) {
  // running includes the caller, so others = running - 1 and the free CPUs are cpus - others.
  // Spinning workers get that number, held between 1 and want: 8 CPUs with 6 running leave 8 - 5 =
  // 3 of the 4 wanted. Passive workers get want itself, raised to 1 when it is 0. With running at
  // 0 the free count comes to 9, and want still bounds it at 4.
  const struct {
    int32_t want, cpus, running, spinning, passive;
    const char* what;
  } cases[] = {
      {4, 8, 1, 4, 4, "only the caller runs"},
      {4, 8, 3, 4, 4, "two busy processes on eight CPUs leave six"},
      {4, 8, 6, 3, 4, "five busy leave three"},
      {4, 2, 3, 1, 4, "two busy processes on two CPUs"},
      {2, 2, 2, 1, 2, "one busy process on two CPUs"},
      {2, 8, 12, 1, 2, "a pinned run on a machine loaded elsewhere"},
      {4, 8, 40, 1, 4, "a machine far past its CPUs"},
      {4, 8, 0, 4, 4, "a count that missed the caller itself"},
      {0, 8, 1, 1, 1, "at least one thread"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(vocrin::threads_beside_others(c.want, c.cpus, c.running, false), c.spinning) << c.what;
    EXPECT_EQ(vocrin::threads_beside_others(c.want, c.cpus, c.running, true), c.passive) << c.what;
  }
  // This reads the machine's present load, so only the bounds can be checked.
  const int32_t now = vocrin::default_threads_now();
  EXPECT_GE(now, 1);
  EXPECT_LE(now, vocrin::default_compute_threads());
}

// The runtime's wait from its two variables: a spin count, when given, decides over the policy.
TEST(VocrinThreads, OpenMpWaitsArePassiveOnlyWithoutSpinning) {
  // The policy matters only while the spin count is null, and must then be the whole word in
  // either case. A given count is passive only when it is zero, blanks and repeated zeros allowed;
  // an empty one counts as given, so it overrides "passive".
  const struct {
    const char *policy, *spin_count;
    bool passive;
  } cases[] = {
      {nullptr, nullptr, false},       // the runtime's default spins for milliseconds
      {"passive", nullptr, true},
      {"PASSIVE", nullptr, true},
      {"active", nullptr, false},
      {"passive", "300000", false},    // the count decides
      {"active", "0", true},
      {nullptr, "0", true},
      {nullptr, " 00 ", true},
      {nullptr, "infinite", false},
      {"passive", "", false},          // an empty count is the runtime's default
      {"passively", nullptr, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(vocrin::openmp_waits_passively(c.policy, c.spin_count), c.passive)
        << (c.policy ? c.policy : "(unset)") << " / " << (c.spin_count ? c.spin_count : "(unset)");
}

}  // namespace
