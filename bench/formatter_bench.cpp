// The rules pass on 1,000-word dictations, one core.
#include <benchmark/benchmark.h>

#include <string>

#include "formatter/rules.h"

namespace {

std::string dictation(const char* sentence, size_t words_in_sentence) {
  std::string out;
  for (size_t words = 0; words < 1000; words += words_in_sentence) {
    out += sentence;
    out += ' ';
  }
  return out;
}

void run(benchmark::State& state, const std::string& text, const char* language) {
  for (auto _ : state) benchmark::DoNotOptimize(tivok::formatter::rules::apply_rules(text, language, false));
  // Words per second; the time per 100 words is the reported time divided by ten.
  state.counters["words"] = benchmark::Counter(1000.0, benchmark::Counter::kIsIterationInvariantRate);
}

void BM_RulesEnglish(benchmark::State& state) {
  static const std::string text = dictation(
      "so the meeting is at five thirty comma and we need twenty five chairs period send it to anna at example dot "
      "com new line is that okay question mark",
      27);
  run(state, text, "en");
}
void BM_RulesGerman(benchmark::State& state) {
  static const std::string text = dictation(
      "wir treffen uns um 7 15 komma und wir brauchen dreiundzwanzig stühle punkt schreib an anna at example dot de "
      "neue zeile ist das gut fragezeichen",
      25);
  run(state, text, "de");
}
void BM_RulesFrench(benchmark::State& state) {
  static const std::string text = dictation(
      "on se voit mardi virgule pour les trois devis point ouvrez les guillemets bonjour fermez les guillemets "
      "nouvelle ligne c'est bon point d'interrogation",
      24);
  run(state, text, "fr");
}
void BM_RulesSpanish(benchmark::State& state) {
  static const std::string text = dictation(
      "eh, son veinticinco euros por persona coma no incluye bebidas punto y seguido nueva línea vienes hoy signo de "
      "interrogación",
      21);
  run(state, text, "es");
}

BENCHMARK(BM_RulesEnglish)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RulesGerman)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RulesFrench)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RulesSpanish)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
