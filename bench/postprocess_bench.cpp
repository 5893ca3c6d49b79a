// The whole post-processing of a dictation of about 200 words without the language model: snippet check,
// rules formatter, spoken code syntax for a terminal, British spelling.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "formatter/devsyntax.h"
#include "postprocess/post_process.h"

namespace {

// Six copies of a 37-word sentence make 222 words, mixing spoken punctuation, a spoken number, a
// snake case span and spoken brackets so that several rules have work to do.
std::string dictation() {
  // The text ends in a space, which keeps the last word of one copy apart from the first word of
  // the next.
  const std::string sentence =
      "so the color of the new dialog is wrong comma and we need twenty five more tests period "
      "set snake case max retry count end case equals three and call open paren x close paren new line ";
  std::string out;
  for (int i = 0; i < 6; ++i) out += sentence;  // 6 x 37 words
  return out;
}

tivok::AppSettings settings() {
  tivok::AppSettings s;
  s.format_backend = tivok::FormatBackend::Off;
  s.format_mode = tivok::FormatMode::Clean;
  s.british_spelling = true;
  // None of the fifty numbered names occurs in the dictation.
  for (int i = 0; i < 50; ++i) s.snippets.push_back({"signature number " + std::to_string(i), "Regards"});
  return s;
}

// The text and settings are static, so they are built once, outside the timed loop, and shared by
// both callers; only the target differs.
void run(benchmark::State& state, const std::optional<std::string>& target) {
  static const std::string text = dictation();
  static const tivok::AppSettings s = settings();
  tivok::PostProcessContext context;
  context.formatter_folder = "/nonexistent-formatter";
  for (auto _ : state)
    benchmark::DoNotOptimize(tivok::post_process_with(s, context, text, target, false, false));
}

void BM_PostProcessRulesOnly(benchmark::State& state) { run(state, std::nullopt); }
void BM_PostProcessTerminal(benchmark::State& state) { run(state, std::string("com.apple.Terminal")); }
void BM_CodeSyntaxOnly(benchmark::State& state) {
  static const std::string text = dictation();
  for (auto _ : state) benchmark::DoNotOptimize(tivok::devsyntax::apply_spoken_code_syntax(text));
}

// Nearest-rank percentile on a sorted copy: for 20 times, ceil(19.8) = 20 picks v[19], the slowest
// one. An empty input returns 0 before any element is read.
double p99(const std::vector<double>& times) {
  std::vector<double> v = times;
  std::sort(v.begin(), v.end());
  const size_t at = static_cast<size_t>(std::ceil(0.99 * static_cast<double>(v.size())));
  return v.empty() ? 0.0 : v[std::max<size_t>(at, 1) - 1];
}

}  // namespace

// Twenty repetitions give the median and the p99 of the per-repetition times.
BENCHMARK(BM_PostProcessRulesOnly)->Unit(benchmark::kMicrosecond)->Repetitions(20)->ComputeStatistics("p99", p99);
BENCHMARK(BM_PostProcessTerminal)->Unit(benchmark::kMicrosecond)->Repetitions(20)->ComputeStatistics("p99", p99);
BENCHMARK(BM_CodeSyntaxOnly)->Unit(benchmark::kMicrosecond);
BENCHMARK_MAIN();
