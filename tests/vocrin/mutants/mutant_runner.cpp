// Loads the mutants of a model file one after another and runs each one that loads on a short
// clip, telling its parent what became of each on standard output:
//   total <mutants> <fixed>
//   base <load status> <run status> <peak RSS kB> <ms>        (the file itself)
//   begin <n>
//   end <n> <load status> <run status> <peak RSS kB> <ms>     (run status -1: no run)
//   again <n>                                                 (start a new runner at <n>)
//   done
// A mutant that kills the process leaves its "begin" as the last line; the parent starts a new
// runner after it. The address space is capped so that a runaway allocation fails here instead of
// taking the machine's memory.
//   vocrin_mutant_runner MODEL SEED RANDOM_MUTANTS FIRST SCRATCH_DIR [LIMIT_MB [EXTREMES_PER_VALUE]]
// A negative FIRST lists what each mutant changes instead.
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "mutants/gguf_mutants.h"
#include "vocrin.h"

namespace {

// The peak resident size since the last reset, in kB (0 when unknown).
long peak_rss_kb() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
  return 0;
}

void reset_peak_rss() {
  std::ofstream f("/proc/self/clear_refs");
  f << "5";
}

struct Outcome {
  vocrin_status load = VOCRIN_STATUS_OK;
  int run = -1;
  long rss_kb = 0;
  long ms = 0;
};

Outcome try_file(const std::string& path, const std::vector<float>& clip) {
  Outcome o;
  reset_peak_rss();
  const auto t0 = std::chrono::steady_clock::now();
  vocrin_model_load_params lp;
  vocrin_model_load_params_init(&lp);
  lp.backend = VOCRIN_BACKEND_CPU;
  vocrin_model* model = nullptr;
  o.load = vocrin_model_load_file(path.c_str(), &lp, &model);
  if (o.load == VOCRIN_STATUS_OK) {
    vocrin_session_params sp;
    vocrin_session_params_init(&sp);
    sp.n_threads = 1;
    vocrin_session* session = nullptr;
    o.run = vocrin_session_init(model, &sp, &session);
    if (o.run == VOCRIN_STATUS_OK) {
      vocrin_run_params rp;
      vocrin_run_params_init(&rp);
      o.run = vocrin_run(session, clip.data(), int32_t(clip.size()), &rp);
      vocrin_session_free(session);
    } else {
      o.run += 100;  // a session refused after the load
    }
  }
  vocrin_model_free(model);
  o.ms = long(std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count());
  o.rss_kb = peak_rss_kb();
  return o;
}

bool write_file(const std::string& path, const std::string& bytes) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(bytes.data(), std::streamsize(bytes.size()));
  return bool(f);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 6) {
    std::fprintf(stderr, "usage: %s MODEL SEED RANDOM_MUTANTS FIRST SCRATCH_DIR [LIMIT_MB [EXTREMES_PER_VALUE]]\n",
                 argv[0]);
    return 2;
  }
  const std::string model = argv[1];
  const uint32_t seed = uint32_t(std::strtoul(argv[2], nullptr, 10));
  const int n_random = std::atoi(argv[3]);
  const int first = std::atoi(argv[4]);
  const std::string scratch = std::string(argv[5]) + "/mutant_" + std::to_string(getpid()) + ".gguf";
  const long limit_mb = argc > 6 ? std::atol(argv[6]) : 4096;
  const int per_value = argc > 7 ? std::atoi(argv[7]) : 0;
  const rlimit as{rlim_t(limit_mb) << 20, rlim_t(limit_mb) << 20};
  setrlimit(RLIMIT_AS, &as);
  vocrin_log_set([](int32_t, const char*, void*) {}, nullptr);

  std::ifstream in(model, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  const vocrin_mutants::Mutants mutants(ss.str(), seed, n_random, per_value);
  if (!mutants.ok()) {
    std::fprintf(stderr, "%s: not a GGUF file this runner reads\n", model.c_str());
    return 2;
  }
  std::printf("total %d %d\n", mutants.size(), mutants.n_fixed());
  std::fflush(stdout);
  if (first < 0) {  // list what each mutant changes
    for (int i = 0; i < mutants.size(); ++i) std::printf("%d %s\n", i, mutants.make(i).what.c_str());
    return 0;
  }

  // One second of a rising tone.
  std::vector<float> clip(16000);
  for (size_t i = 0; i < clip.size(); ++i) {
    const float t = float(i) / 16000.0f;
    clip[i] = 0.3f * std::sin(2.0f * 3.14159265f * (240.0f + 350.0f * t) * t);
  }
  if (first == 0) {
    const Outcome b = try_file(model, clip);
    std::printf("base %d %d %ld %ld\n", b.load, b.run, b.rss_kb, b.ms);
    std::fflush(stdout);
  }
  for (int i = first; i < mutants.size(); ++i) {
    const vocrin_mutants::Mutant m = mutants.make(i);
    if (!write_file(scratch, m.bytes)) {
      // Address space the earlier mutants' loads left behind: a fresh runner goes on from here.
      std::fprintf(stderr, "cannot write %s\n", scratch.c_str());
      std::printf("again %d\n", i);
      std::fflush(stdout);
      return 3;
    }
    std::printf("begin %d\n", i);
    std::fflush(stdout);
    const Outcome o = try_file(scratch, clip);
    std::printf("end %d %d %d %ld %ld\n", i, o.load, o.run, o.rss_kb, o.ms);
    std::fflush(stdout);
  }
  std::remove(scratch.c_str());
  std::printf("done\n");
  std::fflush(stdout);
  return 0;
}
