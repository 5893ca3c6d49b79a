/*
 * Turns dictated web and e-mail addresses into written ones with four regex passes, each working
 * on the output of the one before. Spoken dots must come first, since the slash and at-sign passes
 * match only hosts that already contain a full stop. In each pass the regex proposes a candidate
 * and the last label is checked against the domain lists; a refused candidate goes back as it was.
 * apply_spoken_urls runs the passes and then decides whether a closing sentence mark is dropped.
 */
#include "formatter/urls.h"

#include <array>
#include <vector>

#include "base/ascii.h"
#include "formatter/pattern.h"
#include "formatter/strings.h"
#include "formatter/text.h"

namespace tivok::formatter::urls {
namespace {

// Entries of both lists are lower case and compared exactly, so a caller must lower-case first, as
// tld_of does.
constexpr std::array<std::string_view, 8> kCommonTlds = {"com", "org", "edu", "gov", "xyz", "biz", "io", "ly"};

constexpr std::array<std::string_view, 42> kKnownTlds = {
    "net", "app", "dev",  "ai",   "info",   "me",   "co",    "tv",   "uk",    "de",   "fr",
    "es",  "it",  "nl",   "se",   "no",     "fi",   "dk",    "pl",   "ch",    "at",   "eu",
    "us",  "ca",  "au",   "nz",   "in",     "jp",   "cn",    "ru",   "br",    "tech", "shop",
    "online", "site", "cloud", "page", "blog", "store", "news", "live", "world"};

const Pattern& spoken_dot_re() {
  // The static local is built on the first call and reused afterwards; the pattern functions below
  // do the same.
  static const Pattern p(R"((?i)\b([a-z0-9][a-z0-9-]*(?:\s+dot\s+[a-z0-9][a-z0-9-]*)+)\b)");
  return p;
}
const Pattern& dotted_words_re() {
  // Blanks and tabs may follow the full stop but a line break may not, so a sentence ending one
  // line is not joined to the next.
  static const Pattern p(R"(\b([A-Za-z0-9][A-Za-z0-9-]*(?:\.[ \t]*[A-Za-z0-9][A-Za-z0-9-]*)+)\b)");
  return p;
}
const Pattern& spoken_slash_re() {
  static const Pattern p(R"((?i)\b([a-z0-9-]+(?:\.[a-z0-9-]+)+)((?:\s+slash\s+[A-Za-z0-9_-]+)+))");
  return p;
}
const Pattern& spoken_at_re() {
  static const Pattern p(R"((?i)\b([a-z0-9][a-z0-9._-]*)\s+at\s+([a-z0-9-]+(?:\.[a-z0-9-]+)+)\b)");
  return p;
}
const Pattern& url_or_email_re() {
  static const Pattern p(
      R"((?i)^(?:[a-z0-9._%+-]+@[a-z0-9-]+(?:\.[a-z0-9-]+)+|(?:https?://)?[a-z0-9-]+(?:\.[a-z0-9-]+)+(?:/\S*)?)$)");
  return p;
}

bool has_ascii_upper(std::string_view s) {
  for (char c : s)
    if (c >= 'A' && c <= 'Z') return true;
  return false;
}

// Lower case of the part after the last ".", or of the whole string.
std::string tld_of(std::string_view dotted) {
  size_t dot = dotted.rfind('.');
  return text::to_lower_full(dot == std::string_view::npos ? dotted : dotted.substr(dot + 1));
}

bool accepted_tld(std::string_view tld) { return is_common_tld(tld) || is_known_tld(tld); }

// Splits at runs of Unicode white space.
std::vector<std::string> words(std::string_view s) {
  std::vector<std::string> out;
  const std::u32string wide = text::to_u32(s);
  // The views point into `wide`, so the words are copied out before it goes away.
  for (auto w : text::split_whitespace(wide)) out.push_back(text::to_utf8(w));
  return out;
}

std::string trim(std::string_view s) {
  return std::string(strings::trim(s));
}

std::string spoken_dots(std::string_view input) {
  return spoken_dot_re().replace_all(input, [](const Captures& m) {
    std::string joined;
    for (const auto& w : words(m.whole())) {
      if (fw::ascii_iequals(w, "dot")) continue;
      if (!joined.empty()) joined.push_back('.');
      joined += w;
    }
    joined = text::to_lower_full(joined);
    // "Example dot Com" gives "example.com" and is accepted; "the dot above" gives "the.above",
    // whose last label is in neither list, so the spoken words stay.
    return accepted_tld(tld_of(joined)) ? joined : std::string(m.whole());
  });
}

std::string dotted_words(std::string_view input) {
  return dotted_words_re().replace_all(input, [](const Captures& m) {
    std::string_view whole = m.whole();
    std::vector<std::string> parts;
    size_t start = 0;
    while (true) {
      size_t dot = whole.find('.', start);
      parts.push_back(text::to_lower_full(trim(whole.substr(start, dot == std::string_view::npos ? dot : dot - start))));
      if (dot == std::string_view::npos) break;
      start = dot + 1;
    }
    bool has_non_digit = false;
    for (const auto& p : parts)
      for (char c : p)
        if (c < '0' || c > '9') has_non_digit = true;
    const std::string& last = parts.back();
    // A common domain suffices by itself. Further ones such as "in" or "me" are also ordinary
    // words, so they need three parts or a leading "www": "him. In" stays, while "shop.example.
    // de" becomes "shop.example.de".
    bool ok = has_non_digit &&
              (is_common_tld(last) || (is_known_tld(last) && (parts.size() >= 3 || parts.front() == "www")));
    if (!ok) return std::string(whole);
    std::string joined;
    for (size_t i = 0; i < parts.size(); ++i) {
      if (i > 0) joined.push_back('.');
      joined += parts[i];
    }
    bool spaced = whole.find_first_of(" \t") != std::string_view::npos;
    if (spaced || has_ascii_upper(whole)) return joined;
    return std::string(whole);
  });
}

std::string spoken_slashes(std::string_view input) {
  return spoken_slash_re().replace_all(input, [](const Captures& m) {
    if (!accepted_tld(tld_of(m.group(1)))) return std::string(m.whole());
    // Only the host is lower-cased, because the case of a path can matter: "example.com slash
    // Docs" gives "example.com/Docs".
    std::string out = text::to_lower_full(m.group(1));
    for (const auto& w : words(m.group(2))) {
      if (fw::ascii_iequals(w, "slash")) continue;
      out += "/" + w;
    }
    return out;
  });
}

std::string spoken_at(std::string_view input) {
  return spoken_at_re().replace_all(input, [](const Captures& m) {
    if (!accepted_tld(tld_of(m.group(2)))) return std::string(m.whole());
    return text::to_lower_full(m.group(1)) + "@" + text::to_lower_full(m.group(2));
  });
}

}  // namespace

bool is_common_tld(std::string_view tld) {
  for (auto t : kCommonTlds)
    if (t == tld) return true;
  return false;
}

bool is_known_tld(std::string_view tld) {
  for (auto t : kKnownTlds)
    if (t == tld) return true;
  return false;
}

std::string convert_spoken_urls(std::string_view input) {
  std::string lower = text::to_lower_full(input);
  // Text with neither a full stop nor a spoken " dot " skips the regexes and comes back unchanged.
  if (lower.find('.') == std::string::npos && lower.find(" dot ") == std::string::npos) return std::string(input);
  std::string out = spoken_dots(input);
  out = dotted_words(out);
  out = spoken_slashes(out);
  return spoken_at(out);
}

std::string apply_spoken_urls(std::string_view input) {
  std::string converted = convert_spoken_urls(input);
  std::string trimmed = trim(converted);
  // Every return of `converted` keeps the outer white space; only an accepted candidate comes back
  // trimmed.
  if (trimmed.empty()) return converted;
  char last = trimmed.back();
  if (std::string_view(",.:;!?").find(last) == std::string_view::npos) return converted;
  std::string candidate = trimmed.substr(0, trimmed.size() - 1);
  std::string_view host(candidate);
  host = host.substr(0, host.find('/'));
  while (host.substr(0, 8) == "https://") host.remove_prefix(8);
  while (host.substr(0, 7) == "http://") host.remove_prefix(7);
  bool looks = accepted_tld(tld_of(host)) || candidate.find('@') != std::string::npos;
  // A space means that the text holds more than an address, so "See example.com." keeps its full
  // stop.
  if (candidate.find(' ') != std::string::npos) return converted;
  if (looks && url_or_email_re().matches(candidate)) return candidate;
  return converted;
}

}  // namespace tivok::formatter::urls
