// The rules pass on 1,000-word dictations, one core; the rules-only formatter path; the
// transcript clean-up with a large vocabulary.
#include <benchmark/benchmark.h>

#include <string>

#include "formatter/format.h"
#include "formatter/numbers_eu.h"
#include "formatter/rules.h"
#include "managers/transcription/transcript_cleanup.h"

namespace {

// Repeats the sentence, with a space after each copy, until the counted words reach 1,000. The
// total rounds up to whole sentences: a count of 24 gives 42 copies, counted as 1,008 words. The
// count comes from the caller, not from the text, and must not be 0, or the loop would never end.
std::string dictation(const char* sentence, size_t words_in_sentence) {
  std::string out;
  for (size_t words = 0; words < 1000; words += words_in_sentence) {
    out += sentence;
    out += ' ';
  }
  return out;
}

// `language` has to be the one `text` is written in. The rate takes 1,000 words an iteration
// whatever the real length, so 2 ms an iteration shows as 500,000 words per second.
void run(benchmark::State& state, const std::string& text, const char* language) {
  // The input is const, so each iteration starts from the same unformatted text. DoNotOptimize
  // keeps the compiler from dropping a result that nothing reads.
  for (auto _ : state) benchmark::DoNotOptimize(tivok::formatter::rules::apply_rules(text, language, false));
  // Words per second; the time per 100 words is the reported time divided by ten.
  state.counters["words"] = benchmark::Counter(1000.0, benchmark::Counter::kIsIterationInvariantRate);
}

const std::string& english() {
  // Static, because the library may call a benchmark several times while it looks for an iteration
  // count; the text is built once, and before the timed loop starts. The sentence has "at" both
  // before a time and inside a spoken address.
  static const std::string text = dictation(
      "so the meeting is at five thirty comma and we need twenty five chairs period send it to anna at example dot "
      "com new line is that okay question mark",
      27);
  return text;
}
const std::string& german() {
  // Has a time as two separate digit groups (7 15) and a number written as one word
  // (dreiundzwanzig, 23).
  static const std::string text = dictation(
      "wir treffen uns um 7 15 komma und wir brauchen dreiundzwanzig stühle punkt schreib an anna at example dot de "
      "neue zeile ist das gut fragezeichen",
      25);
  return text;
}
const std::string& french() {
  // "point" stands here both alone and as the start of "point d'interrogation", and the quotation
  // marks are spoken as an opening and a closing phrase.
  static const std::string text = dictation(
      "on se voit mardi virgule pour les trois devis point ouvrez les guillemets bonjour fermez les guillemets "
      "nouvelle ligne c'est bon point d'interrogation",
      24);
  return text;
}
const std::string& spanish() {
  // Several of the spoken marks are phrases of two or more words, such as "punto y seguido" and
  // "signo de interrogación".
  static const std::string text = dictation(
      "eh, son veinticinco euros por persona coma no incluye bebidas punto y seguido nueva línea vienes hoy signo de "
      "interrogación",
      21);
  return text;
}

void BM_RulesEnglish(benchmark::State& state) { run(state, english(), "en"); }
void BM_RulesGerman(benchmark::State& state) { run(state, german(), "de"); }
void BM_RulesFrench(benchmark::State& state) { run(state, french(), "fr"); }
void BM_RulesSpanish(benchmark::State& state) { run(state, spanish(), "es"); }

void BM_RulesItalian(benchmark::State& state) {
  // Mixes a compound with an accent (ventitré, 23), a number spread over two words (duemila
  // cinquecento, 2,500) and a spoken list of primo, secondo, terzo.
  static const std::string text = dictation(
      "devo fare tre cose primo comprare ventitré uova secondo pagare duemila cinquecento euro e terzo chiamare il "
      "medico alle nove per cento volte",
      27);
  run(state, text, "it");
}
void BM_RulesDutch(benchmark::State& state) {
  static const std::string text = dictation(
      "eerst koop ik tweeëntwintig appels dan betaal ik vijfhonderd euro en tot slot bel ik de dokter om tien procent "
      "korting te vragen",
      24);
  run(state, text, "nl");
}
void BM_RulesPortuguese(benchmark::State& state) {
  static const std::string text = dictation(
      "a minha lista de compras é arroz, feijão e leite. paguei mil novecentos e oitenta e quatro reais com cinco "
      "por cento de desconto",
      25);
  run(state, text, "pt");
}
void BM_RulesPolish(benchmark::State& state) {
  static const std::string text = dictation(
      "po pierwsze chleb po drugie mleko po trzecie ser. zapłaciłem dwanaście tysięcy złotych i sto dwadzieścia "
      "trzy grosze z pięć procent rabatu",
      25);
  run(state, text, "pl");
}
void BM_RulesHindi(benchmark::State& state) {
  // 550,000 is spoken here in lakh and thousands, and "2000 25" is in digits. Devanagari takes
  // three bytes a character in UTF-8, so words per second here cover more bytes than in the
  // Latin-script texts.
  static const std::string text = dictation(
      "मेरे पास पाँच लाख पचास हज़ार रुपये हैं और मुझे दो सौ पचास किताबें चाहिए 2000 25 में हम गए थे", 21);
  run(state, text, "hi");
}
// Italian compounds of about 40 bytes, whose segmentation is the costliest.
void BM_RulesItalianLongCompounds(benchmark::State& state) {
  // The three compounds are 999,998, 777,777 and 333,333; with only three short words beside them,
  // they dominate the text.
  static const std::string text = dictation(
      "novecentonovantanovemilanovecentonovantotto settecentosettantasettemilasettecentosettantasette "
      "trecentotrentatremilatrecentotrentatre e poi basta",
      6);
  run(state, text, "it");
}

// The number pass alone on the same text.
void BM_ItalianNumbersLongCompounds(benchmark::State& state) {
  // Keep this sentence and its count equal to those in BM_RulesItalianLongCompounds, or the two
  // times can no longer be compared.
  static const std::string text = dictation(
      "novecentonovantanovemilanovecentonovantotto settecentosettantasettemilasettecentosettantasette "
      "trecentotrentatremilatrecentotrentatre e poi basta",
      6);
  for (auto _ : state) benchmark::DoNotOptimize(tivok::formatter::numbers_eu::convert_numbers(text, "it"));
  state.counters["words"] = benchmark::Counter(1000.0, benchmark::Counter::kIsIterationInvariantRate);
}

// The whole formatter with the model pass switched off: replacements, language, rules, addresses
// and emoji.
void format_rules_only(benchmark::State& state, const std::string& text, const char* language) {
  // Settings and the LocalLlm are set up once, outside the timed loop, so their construction is
  // not in the figures.
  tivok::AppSettings settings;
  settings.selected_language = language;
  settings.format_mode = tivok::FormatMode::Clean;
  settings.format_backend = tivok::FormatBackend::Off;
  tivok::LocalLlm llm;
  for (auto _ : state)
    benchmark::DoNotOptimize(tivok::formatter::format_blocking(text, settings, llm, "/nonexistent/formatter"));
  state.counters["words"] = benchmark::Counter(1000.0, benchmark::Counter::kIsIterationInvariantRate);
}
void BM_FormatRulesOnly(benchmark::State& state) {
  // Not english(), because the emoji step needs a phrase to act on. The two extra words raise the
  // count, so the text has 35 copies in place of 38.
  static const std::string text = dictation(
      "so the meeting is at five thirty comma and we need twenty five chairs period send it to anna at example dot "
      "com new line is that okay question mark pizza emoji",
      29);
  format_rules_only(state, text, "en");
}
// These three reuse the texts of the plain rules benchmarks, so each time can be set beside its
// BM_Rules counterpart.
void BM_FormatRulesOnlyGerman(benchmark::State& state) { format_rules_only(state, german(), "de"); }
void BM_FormatRulesOnlyFrench(benchmark::State& state) { format_rules_only(state, french(), "fr"); }
void BM_FormatRulesOnlySpanish(benchmark::State& state) { format_rules_only(state, spanish(), "es"); }

void BM_CleanTranscriptWith200Words(benchmark::State& state) {
  // Gives the clean-up fillers (um, uh), a doubled "the", a misspelt name and names in lower case.
  static const std::string text = dictation(
      "um so we talked to kubernetes and the the postgress team about grafana dashboards uh yesterday", 16);
  tivok::AppSettings settings;
  // Term0x to Term199x do not occur in the text and only make the vocabulary large. The three
  // names added after them, 203 entries in all, differ from words in the sentence by case or, for
  // Postgres, also by one letter.
  for (int i = 0; i < 200; ++i) settings.custom_words.push_back("Term" + std::to_string(i) + "x");
  settings.custom_words.push_back("Kubernetes");
  settings.custom_words.push_back("Postgres");
  settings.custom_words.push_back("Grafana");
  const auto source = tivok::LanguageSource::user_selected("en");
  for (auto _ : state) benchmark::DoNotOptimize(tivok::clean_transcript(text, settings, false, source, {}));
  state.counters["words"] = benchmark::Counter(1000.0, benchmark::Counter::kIsIterationInvariantRate);
}

// Registration happens during static initialisation, and a benchmark without such a line never
// runs. The unit changes only how times are printed; with no fixed iteration count, the library
// chooses one.
BENCHMARK(BM_RulesEnglish)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RulesGerman)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RulesFrench)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RulesSpanish)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RulesItalian)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RulesDutch)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RulesPortuguese)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RulesPolish)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RulesHindi)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RulesItalianLongCompounds)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ItalianNumbersLongCompounds)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FormatRulesOnly)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FormatRulesOnlyGerman)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FormatRulesOnlyFrench)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FormatRulesOnlySpanish)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CleanTranscriptWith200Words)->Unit(benchmark::kMillisecond);

}  // namespace

// Defines main, so it has to stay outside the unnamed namespace.
BENCHMARK_MAIN();
