/*
 * Runs recognised text through a chain of steps, each taking a string and returning a new one for
 * the next. clean_transcript drives the chain: it settles the language first, because both the
 * script conversion and the choice of filler words depend on it, then corrects words, strips
 * fillers and merges repeats. Correction compares runs of one to three tokens with the custom
 * words by edit distance, and soundex lowers the score of pairs that sound alike. The steps share
 * just read-only tables, so each can also be called alone.
 */
#include "managers/transcription/transcript_cleanup.h"

#include <algorithm>
#include <cmath>
#include <optional>
#include <set>

#include "focus_context.h"
#include "formatter/text.h"
#include "base/log.h"
#include "log_target.h"

namespace tivok {
namespace {
constexpr const char* kLog = TIVOK_LOG_TARGET("managers::transcription::cleanup");

const std::vector<std::string> kBuiltinFillerWords = {"uh",  "uhm", "umm", "uhh", "uhhh", "ehh", "ehm",
                                                      "ahm", "hmm", "hm",  "mmm", "хм",   "ммм"};

// These depend on the language because a filler in one is a real word in another: "um" is an
// ordinary German preposition. A language not listed here adds nothing to the built-in list.
std::vector<std::string> language_fillers(const std::string& language) {
  const std::string p = formatter::primary_language_subtag(language);
  if (p == "en") return {"um", "ah", "eh"};
  if (p == "de") return {"äh", "ähm"};
  if (p == "fr") return {"euh"};
  return {};
}

// True for an empty string, so callers that need content must test for that themselves. Every byte
// of a multi-byte UTF-8 character is 0x80 or above, so for a string that passes, size() is also
// its number of characters.
bool ascii_alnum_only(const std::string& s, bool letters_only) {
  for (unsigned char c : s) {
    if (c >= 0x80) return false;
    if (letters_only ? !std::isalpha(c) : !std::isalnum(c)) return false;
  }
  return true;
}

// Every custom word as the spoken word's case asks: all capitals, a leading capital, or as stored.
std::string cased_like(const std::string& word, const std::u32string& spoken) {
  // One digit or punctuation mark makes this false: "GPT4" falls through to the next case and
  // passes on just its leading capital.
  bool all_upper = !spoken.empty() && std::all_of(spoken.begin(), spoken.end(), [](char32_t c) {
    return text::is_alpha(c) && text::is_upper(c);
  });
  if (all_upper) return text::to_upper_full(word);
  if (!spoken.empty() && text::is_upper(spoken.front())) {
    std::u32string w = text::to_u32(word);
    if (!w.empty()) w[0] = text::to_upper_simple(w[0]);
    return text::to_utf8(w);
  }
  return word;
}

const text::Regex& whitespace_runs() {
  static const text::Regex r = *text::Regex::compile("\\s{2,}");
  return r;
}

// Decodes to code points first, since white space beyond ASCII takes several bytes in UTF-8 and
// could not be tested byte by byte.
std::string trim_unicode(const std::string& s) {
  std::u32string u = text::to_u32(s);
  size_t b = 0, e = u.size();
  while (b < e && text::is_whitespace(u[b])) ++b;
  while (e > b && text::is_whitespace(u[e - 1])) --e;
  return text::to_utf8(std::u32string_view(u).substr(b, e - b));
}

}  // namespace

// The lookup is by exact spelling in lower case, so a new entry must be written in the form that
// normalised tokens have.
const std::set<std::string>& number_words() {
  static const std::set<std::string> words = {
    "zero",     "one",       "two",      "three",     "four",     "five",     "six",      "seven",    "eight",
    "nine",     "ten",       "eleven",   "twelve",    "thirteen", "fourteen", "fifteen",  "sixteen",  "seventeen",
    "eighteen", "nineteen",  "twenty",   "thirty",    "forty",    "fifty",    "sixty",    "seventy",  "eighty",
    "ninety",   "hundred",   "thousand", "million",   "billion",  "null",     "eins",     "zwei",     "drei",
    "vier",     "fünf",      "sechs",    "sieben",    "acht",     "neun",     "zehn",     "elf",      "zwölf",
    "dreizehn", "vierzehn",  "fünfzehn", "sechzehn",  "siebzehn", "achtzehn", "neunzehn", "zwanzig",  "dreißig",
    "vierzig",  "fünfzig",   "sechzig",  "siebzig",   "achtzig",  "neunzig",  "hundert",  "tausend",  "zéro",
    "un",       "deux",      "trois",    "quatre",    "cinq",     "sept",     "huit",     "neuf",     "dix",
    "onze",     "douze",     "treize",   "quatorze",  "quinze",   "seize",    "vingt",    "trente",   "quarante",
    "cinquante", "soixante", "cent",     "mille",     "cero",     "uno",      "dos",      "tres",     "cuatro",
    "cinco",    "siete",     "ocho",     "nueve",     "diez",     "doce",     "trece",    "catorce",  "quince",
    "dieciséis", "veinte",   "treinta",  "cuarenta",  "cincuenta", "sesenta", "setenta",  "ochenta",  "noventa",
    "cien",     "mil"};
  return words;
}

const std::set<std::string>& everyday_words() {
  static const std::set<std::string> words = {
    "a",     "about",  "after", "again", "all",   "also",    "am",    "an",    "and",   "any",   "are",   "as",
    "at",    "back",   "be",    "because", "been", "before", "but",   "by",    "can",   "come",  "could", "day",
    "did",   "do",     "does",  "done",  "down",  "each",    "end",   "even",  "ever",  "every", "few",   "find",
    "first", "for",    "from",  "get",   "give",  "go",      "going", "good",  "got",   "had",   "has",   "have",
    "he",    "hear",   "her",   "here",  "hi",    "him",     "his",   "hour",  "hours", "how",   "i",     "if",
    "in",    "into",   "is",    "it",    "its",   "just",    "know",  "last",  "let",   "like",  "little", "long",
    "look",  "made",   "make",  "many",  "may",   "me",      "more",  "most",  "much",  "must",  "my",    "need",
    "never", "new",    "next",  "no",    "not",   "now",     "of",    "off",   "oh",    "ok",    "okay",  "old",
    "on",    "once",   "one",   "only",  "or",    "other",   "our",   "out",   "over",  "own",   "part",  "people",
    "put",   "right",  "said",  "same",  "say",   "see",     "she",   "should", "so",   "some",  "still", "such",
    "take",  "than",   "that",  "the",   "their", "them",    "then",  "there", "these", "they",  "thing", "think",
    "this",  "those",  "through", "time", "to",   "too",     "two",   "under", "up",    "us",    "use",   "very",
    "want",  "was",    "way",   "we",    "well",  "went",    "were",  "what",  "when",  "where", "which", "while",
    "who",   "why",    "will",  "with",  "would", "yes",     "yet",   "you",   "your"};
  return words;
}

// Keeps the first character as given, case included, so both words must be in the same case to
// compare equal. "robert" gives the codes 0,1,0,6,3 and becomes "r163".
std::string soundex(const std::string& word) {
  if (word.empty()) return {};
  auto code = [](char c) -> char {
    switch (std::tolower(static_cast<unsigned char>(c))) {
      case 'b': case 'f': case 'p': case 'v': return '1';
      case 'c': case 'g': case 'j': case 'k': case 'q': case 's': case 'x': case 'z': return '2';
      case 'd': case 't': return '3';
      case 'l': return '4';
      case 'm': case 'n': return '5';
      case 'r': return '6';
      // The zero char fails the test in the loop below, so h and w vanish before equal codes are
      // merged: in "ashcraft" the s and c around the h count once, giving "a261".
      case 'h': case 'w': return 0;
      // Vowels stay as '0' until the merge is done, so equal codes on both sides of a vowel count
      // twice: "tymczak" merges to 0,5,2,0,2 and gives "t522".
      default: return '0';
    }
  };
  std::string codes;
  for (size_t i = 1; i < word.size(); ++i)
    if (char c = code(word[i])) codes.push_back(c);
  std::string merged;
  for (char c : codes)
    if (merged.empty() || merged.back() != c) merged.push_back(c);
  std::string out(1, word[0]);
  for (char c : merged)
    if (c != '0') out.push_back(c);
  // Cuts longer codes and pads shorter ones, so "lee" becomes "l000".
  out.resize(4, '0');
  return out;
}

// Walks the tokens from left to right and replaces the best match at each position, then goes on
// behind it, so replaced tokens are not looked at again. A score is the edit distance divided by
// the longer length: 0 is identical and lower is better. It must be below the threshold, so a
// threshold of 0 turns off even exact matches. With a non-empty word list the result has its white
// space reduced to single spaces, even when nothing is replaced.
std::string correct_custom_words(const std::string& input, const std::vector<std::string>& words, double threshold) {
  if (words.empty()) return input;
  const auto keys = text::custom_word_keys(words);
  const std::u32string u = text::to_u32(input);
  const auto pieces = text::split_whitespace(u);
  std::vector<std::string> tokens;
  // Same length and order as tokens: matching uses this form, while case and outer punctuation are
  // taken from the original token.
  std::vector<std::string> normalized;
  for (auto p : pieces) {
    tokens.push_back(text::to_utf8(p));
    normalized.push_back(text::normalize_for_match(tokens.back()));
  }
  std::vector<std::string> out;
  size_t i = 0;
  while (i < tokens.size()) {
    std::optional<size_t> best_word;
    size_t best_n = 0;
    double best_score = 0;
    // Tries three tokens, then two, then one, so a name heard as separate words can be joined
    // again.
    for (size_t n : {3, 2, 1}) {
      if (i + n > tokens.size()) continue;
      bool spans_punctuation = false;
      // Punctuation after any token but the last marks a break in the sentence, and joining across
      // it would swallow the mark.
      for (size_t k = i; k + 1 < i + n; ++k)
        if (!text::split_outer_punctuation(tokens[k]).second.empty()) spans_punctuation = true;
      if (spans_punctuation) continue;
      std::string candidate;
      for (size_t k = i; k < i + n; ++k) candidate += normalized[k];
      bool exact = std::any_of(keys.begin(), keys.end(), [&](const auto& key) { return key.first == candidate; });
      if (!exact) {
        bool protected_word = false;
        // One everyday or number word blocks the whole run, or common phrases would drift into
        // similar custom words. An exact match skips this test, so a custom word that is itself an
        // everyday word still gets its stored spelling.
        for (size_t k = i; k < i + n; ++k)
          if (number_words().count(normalized[k]) || everyday_words().count(normalized[k])) protected_word = true;
        if (protected_word) continue;
        // In a word of up to three letters a single edit changes a third or more of it, which says
        // too little for a fuzzy match.
        if (n == 1 && text::to_u32(candidate).size() <= 3) continue;
      }
      // Lengths here are counted in bytes, which equals characters for ASCII alone. Tokens with
      // other letters are therefore left as they are, even on an exact match, and the limit of 50
      // bounds the cost of the edit distance.
      if (candidate.empty() || !ascii_alnum_only(candidate, false) || candidate.size() > 50) continue;
      std::optional<size_t> ngram_word;
      double ngram_score = 0;
      for (const auto& [key, index] : keys) {
        const double c = static_cast<double>(candidate.size()), k = static_cast<double>(key.size());
        const double m = std::max(c, k);
        // Skips pairs whose lengths differ by more than a quarter of the longer one, with 2 as the
        // least allowance. Lengths 5 and 8 allow 2 but differ by 3, so they are skipped; 9 and 12
        // allow 3 and pass.
        if (std::fabs(c - k) > std::max(m / 4, 2.0)) continue;
        double score = m == 0 ? 1.0 : static_cast<double>(text::levenshtein(candidate, key)) / m;
        // "jonson" and "johnson" differ by one edit in 7, about 0.14; both code to "j525", so the
        // score falls to about 0.04. Digits have no sound code, hence the letters-only test.
        if (ascii_alnum_only(candidate, true) && ascii_alnum_only(key, true) && soundex(candidate) == soundex(key))
          score *= 0.3;
        if (score < threshold && (!ngram_word || score < ngram_score)) {
          ngram_word = index;
          ngram_score = score;
        }
      }
      // A shorter run must score strictly better to win, so on a tie the longer run stays and no
      // part of the name is left over.
      if (ngram_word && (!best_word || ngram_score < best_score)) {
        best_word = ngram_word;
        best_score = ngram_score;
        best_n = n;
      }
    }
    if (!best_word) {
      out.push_back(tokens[i]);
      ++i;
      continue;
    }
    // The custom word replaces the whole run, so the marks before its first token and after its
    // last one are put back around it.
    auto [lead, _] = text::split_outer_punctuation(tokens[i]);
    auto [__, trail] = text::split_outer_punctuation(tokens[i + best_n - 1]);
    out.push_back(lead + cased_like(words[*best_word], text::to_u32(tokens[i])) + trail);
    i += best_n;
  }
  std::string joined;
  for (size_t k = 0; k < out.size(); ++k) joined += (k ? " " : "") + out[k];
  return joined;
}

std::string strip_filler_words(const std::string& input, const AppSettings& settings, const std::string& language) {
  std::vector<text::Regex> patterns;
  // A custom list replaces both built-in lists rather than adding to them, and the language then
  // plays no part.
  if (settings.custom_filler_words) {
    patterns = text::build_custom_filler_regex(*settings.custom_filler_words);
  } else {
    for (const auto& w : kBuiltinFillerWords) text::build_filler_regex(w, patterns);
    for (const auto& w : language_fillers(language)) text::build_filler_regex(w, patterns);
  }
  std::string current = input;
  // Each pattern works on the result of the one before. Match offsets refer to current, which must
  // stay unchanged until the inner loop is done.
  for (const auto& pattern : patterns) {
    std::string out;
    bool capital_pending = false;
    size_t last = 0;
    for (const auto& m : pattern.find_all(current)) {
      text::push_word_with_pending_capital(out, std::string_view(current).substr(last, m.begin - last),
                                           capital_pending);
      if (m.end > m.begin) {
        std::u32string first = text::to_u32(std::string_view(current).substr(m.begin, m.end - m.begin));
        // A removed filler with a capital at the start of a sentence sets the flag, so that the
        // capital can pass to the text kept after it. In mid-sentence such a filler clears the
        // flag; a lower-case filler leaves it as it was.
        if (!first.empty() && text::is_alpha(first[0]) && text::is_upper(first[0])) {
          std::string before = trim_unicode(out);
          capital_pending = before.empty() || before.ends_with(".") || before.ends_with("!") ||
                            before.ends_with("?") || before.ends_with("…");
        }
      }
      last = m.end;
    }
    text::push_word_with_pending_capital(out, std::string_view(current).substr(last), capital_pending);
    current = std::move(out);
  }
  return current;
}

// Merges a word said three or more times in a row and keeps the first spelling: "The the the cat"
// becomes "The cat". Two in a row stay, since "had had" can be meant.
std::string collapse_word_repeats(const std::string& input) {
  const std::u32string u = text::to_u32(input);
  const auto pieces = text::split_whitespace(u);
  std::vector<std::string> lower;
  for (auto p : pieces) lower.push_back(text::to_lower_full(text::to_utf8(p)));
  std::string out;
  size_t i = 0;
  while (i < pieces.size()) {
    const std::u32string lw = text::to_u32(lower[i]);
    size_t advance = 1;
    // Tokens with digits or punctuation are not merged, so "5 5 5" in a number and "no, no, no"
    // survive.
    if (std::all_of(lw.begin(), lw.end(), [](char32_t c) { return text::is_alpha(c); })) {
      size_t run = 1;
      while (i + run < pieces.size() && lower[i + run] == lower[i]) ++run;
      if (run >= 3) advance = run;
    }
    if (!out.empty()) out += ' ';
    out += text::to_utf8(pieces[i]);
    i += advance;
  }
  return out;
}

std::string clean_transcript(const std::string& input, const AppSettings& settings, bool custom_words_in_prompt,
                             const LanguageSource& language_source, const std::vector<std::string>& candidates) {
  // 1. The language of the text.
  std::optional<std::string> language;
  if (language_source.has_language()) {
    language = language_source.language;
  } else if (language_source.kind == LanguageSource::Kind::TranslatedToEnglish) {
    language = "en";
  } else if (settings.chinese_script != ChineseScript::AsTranscribed ||
             (settings.filler_word_removal_enabled && !settings.custom_filler_words)) {
    // Detection runs just when a later step needs its answer: the script conversion or the
    // built-in filler list. If it finds nothing, the script stays as it is and no
    // language-specific fillers are removed.
    if (auto detected = detect_text_language(input, candidates)) {
      fw::log::debug(kLog, "Text-based language detection resolved '{}'", *detected);
      language = detected;
    }
  }

  // 2. Chinese script.
  std::string text = input;
  if (settings.chinese_script != ChineseScript::AsTranscribed && language) {
    int variety = normalize_language_tag(*language);
    if (variety != 2) text = convert_chinese_script(text, variety == 1, settings.chinese_script);
  }

  // 3. Custom words and the focus context.
  std::vector<std::string> words;
  // Words the model already had in its prompt are not corrected again; the focus context words are
  // added either way.
  if (!custom_words_in_prompt) words = settings.custom_words;
  for (auto& w : take_focus_context_words()) words.push_back(std::move(w));
  text = correct_custom_words(text, words, settings.word_correction_threshold);

  // 4-6.
  if (settings.filler_word_removal_enabled) text = strip_filler_words(text, settings, language.value_or(""));
  // Must follow the filler removal, which can bring repeats together: "the uh the the" first
  // becomes three equal words in a row and then one.
  text = collapse_word_repeats(text);
  return trim_unicode(whitespace_runs().replace_all(text, " "));
}

}  // namespace tivok
