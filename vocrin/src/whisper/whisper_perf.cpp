// The timing lines of a Whisper run, printed at debug level when VOCRIN_PERF_DEBUG is set.
#include <cstring>

#include "core/logging.h"
#include "whisper/whisper.h"

namespace vocrin::whisper {
namespace {

// Formats the counters of one finished run as debug log lines: microsecond sums become
// milliseconds, and step counters also become per-sample averages. Stage totals are added up here
// from the printed parts, so they hold no time beyond what those parts booked. log_perf prints the
// stage lines whatever the mode, and its mode string decides whether the finer split of the CPU
// time follows. The counters are only read, so it has to run after the last step has booked its
// times.
double ms(const PerfPair& p) { return double(p.us) / 1000.0; }
// The guard keeps a stage that never ran at 0.0 instead of dividing by zero. 1500 us over 4
// samples gives 375.0.
double avg_us(const PerfPair& p, int32_t n) { return n < 1 ? 0.0 : double(p.us) / double(n); }

}  // namespace

void log_perf(const PerfCounters& p, const char* mode) {
  const int L = VOCRIN_LOG_DEBUG;
  log_printf(L, "[whisper-perf] chunks=%d  encs=%d  crosses=%d  prompts=%d  steps=%d", p.chunks, p.enc_compute.n,
             p.cross_compute.n, p.prompt_compute.n, p.step_compute.n);
  log_printf(L, "[whisper-perf] enc    total=%7.2f ms  build=%7.2f  alloc=%7.2f  compute=%7.2f  tget=%7.2f",
             ms(p.enc_build) + ms(p.enc_alloc) + ms(p.enc_compute) + ms(p.enc_tget), ms(p.enc_build),
             ms(p.enc_alloc), ms(p.enc_compute), ms(p.enc_tget));
  log_printf(L, "[whisper-perf] cross  total=%7.2f ms  build=%7.2f  alloc=%7.2f  compute=%7.2f",
             ms(p.cross_build) + ms(p.cross_alloc) + ms(p.cross_compute), ms(p.cross_build), ms(p.cross_alloc),
             ms(p.cross_compute));
  log_printf(L, "[whisper-perf] prompt total=%7.2f ms  build=%7.2f  alloc=%7.2f  compute=%7.2f  tget=%7.2f  cpu=%7.2f",
             ms(p.prompt_build) + ms(p.prompt_alloc) + ms(p.prompt_compute) + ms(p.prompt_tget) + ms(p.prompt_cpu),
             ms(p.prompt_build), ms(p.prompt_alloc), ms(p.prompt_compute), ms(p.prompt_tget), ms(p.prompt_cpu));
  log_printf(L, "[whisper-perf] step   total=%7.2f ms  build=%7.2f  alloc=%7.2f  compute=%7.2f  tget=%7.2f  cpu=%7.2f",
             ms(p.step_build) + ms(p.step_alloc) + ms(p.step_compute) + ms(p.step_tget) + ms(p.step_cpu),
             ms(p.step_build), ms(p.step_alloc), ms(p.step_compute), ms(p.step_tget), ms(p.step_cpu));
  // Each average divides by its own counter's n because the counts can differ: a reused step graph
  // is built once per attempt but computed once per token.
  log_printf(L, "[whisper-perf] step avg us  build=%6.1f  alloc=%6.1f  compute=%6.1f  tget=%6.1f  cpu=%6.1f",
             avg_us(p.step_build, p.step_build.n), avg_us(p.step_alloc, p.step_alloc.n),
             avg_us(p.step_compute, p.step_compute.n), avg_us(p.step_tget, p.step_tget.n),
             avg_us(p.step_cpu, p.step_cpu.n));
  // The match is by substring, so any mode that contains "cpu" or "all" prints the detail lines; a
  // null mode stops here.
  if (mode == nullptr || (std::strstr(mode, "cpu") == nullptr && std::strstr(mode, "all") == nullptr)) return;
  log_printf(L, "[whisper-perf] prompt cpu  suppress=%7.2f  ts=%7.2f  sample=%7.2f  logprob=%7.2f  (ms)",
             ms(p.prompt_suppress), ms(p.prompt_ts), ms(p.prompt_sample), ms(p.prompt_logprob));
  log_printf(L, "[whisper-perf] step   cpu  suppress=%7.2f  ts=%7.2f  sample=%7.2f  logprob=%7.2f  (ms)",
             ms(p.step_suppress), ms(p.step_ts), ms(p.step_sample), ms(p.step_logprob));
  log_printf(L, "[whisper-perf] step avg us  suppress=%6.1f  ts=%6.1f  sample=%6.1f  logprob=%6.1f",
             avg_us(p.step_suppress, p.step_suppress.n), avg_us(p.step_ts, p.step_ts.n),
             avg_us(p.step_sample, p.step_sample.n), avg_us(p.step_logprob, p.step_logprob.n));
}

}  // namespace vocrin::whisper
