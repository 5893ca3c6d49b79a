/*
 * Wraps PCRE2 for searching and rewriting UTF-8 text. Pattern source goes through
 * with_marks_in_words before it is compiled, and both ways of building a Pattern end in
 * try_compile. Searches end in find_checked, which copies the spans out of a match block shared by
 * the thread into a Captures. find_all repeats that search from left to right, and replace_all
 * stitches its matches together with the text between them. Captures hold views, so the searched
 * text must outlive them.
 */
#include "formatter/pattern.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <cstdio>
#include <cstdlib>

namespace tivok::formatter {

// Owns one compiled PCRE2 program. Copies of a Pattern share it through a shared_ptr, and the last
// one frees it; copying is deleted because two owners would free the same program twice.
struct Pattern::Code {
  explicit Code(pcre2_code* c) : code(c) {
    // Read once here because each search needs the group count to size its spans.
    pcre2_pattern_info(code, PCRE2_INFO_CAPTURECOUNT, &groups);
  }
  ~Code() { pcre2_code_free(code); }
  Code(const Code&) = delete;
  Code& operator=(const Code&) = delete;
  pcre2_code* code;
  uint32_t groups = 0;
};

namespace {

// Match data large enough for the patterns of the passes, one per thread.
constexpr uint32_t kSharedPairs = 64;
// Reusing one block spares an allocation per search. It has room for the whole match and 63
// groups, and is freed when its thread ends.
struct SharedMatchData {
  SharedMatchData() : md(pcre2_match_data_create(kSharedPairs, nullptr)) {}
  ~SharedMatchData() { pcre2_match_data_free(md); }
  pcre2_match_data* md;
};

}  // namespace

// A group number past the end counts as unset, so a template may name a group the pattern lacks.
// PCRE2_UNSET is the largest size_t and must never reach substr as a position.
bool Captures::matched(size_t i) const {
  return i < spans_.size() && spans_[i].first != PCRE2_UNSET;
}

std::string_view Captures::group(size_t i) const {
  if (!matched(i)) return {};
  return subject_.substr(spans_[i].first, spans_[i].second - spans_[i].first);
}

namespace {

// PCRE2's Unicode \w leaves out combining marks, so the vowel signs of Devanagari would end a
// word. Word characters here are letters, marks, digits and connectors, as in Unicode's own
// definition: "\w", "\W" and "\b" are written out with marks included ("\w" inside a class too).
std::string with_marks_in_words(const std::string& pattern) {
  constexpr std::string_view kWord = "[\\w\\p{M}]";
  constexpr std::string_view kNotWord = "[^\\w\\p{M}]";
  // PCRE2's own boundary where no mark is next to the position; otherwise the side with the mark
  // is a word character.
  constexpr std::string_view kBoundary =
      "(?:(?<=[\\w\\p{M}])(?![\\w\\p{M}])|(?<![\\w\\p{M}])(?=[\\w\\p{M}]))";
  std::string out;
  out.reserve(pattern.size() + 16);
  bool in_class = false;
  for (size_t i = 0; i < pattern.size(); ++i) {
    char c = pattern[i];
    // Escapes are consumed as a pair, so "\[" does not open a class, and in "\\w" the second
    // backslash is not taken for the start of "\w". A lone backslash at the very end falls through
    // and is copied.
    if (c == '\\' && i + 1 < pattern.size()) {
      char n = pattern[i + 1];
      if (n == 'Q') {  // a quoted run is copied up to its end
        size_t end = pattern.find("\\E", i + 2);
        // A quoted run without "\E" reaches to the end of the pattern. Its content must stay
        // untouched, as "\w" in there is literal text.
        size_t stop = end == std::string::npos ? pattern.size() : end + 2;
        out.append(pattern, i, stop - i);
        i = stop - 1;
        continue;
      }
      // Inside a class the marks are added as one more member, since a bracketed set cannot be
      // nested there. Other escapes in a class are copied as they are; "\b" there means a
      // backspace, not a boundary.
      if (in_class && n == 'w') out += "\\w\\p{M}";
      else if (!in_class && n == 'w') out += kWord;
      else if (!in_class && n == 'W') out += kNotWord;
      else if (!in_class && n == 'b') out += kBoundary;
      else out.append(pattern, i, 2);
      ++i;
      continue;
    }
    if (!in_class && c == '[') {
      in_class = true;
      out.push_back(c);
      // A "]" right after "[" or "[^" is a literal member.
      if (i + 1 < pattern.size() && pattern[i + 1] == '^') out.push_back(pattern[++i]);
      // In "[]\w]" the first "]" must not end the class, or "\w" would be expanded to a bracketed
      // set inside it.
      if (i + 1 < pattern.size() && pattern[i + 1] == ']') out.push_back(pattern[++i]);
      continue;
    }
    // A POSIX name is copied whole, because the "]" of ":]" would otherwise clear in_class too
    // early.
    if (in_class && c == '[' && i + 1 < pattern.size() && pattern[i + 1] == ':') {  // [:alpha:]
      size_t end = pattern.find(":]", i + 2);
      if (end != std::string::npos) {
        out.append(pattern, i, end + 2 - i);
        i = end + 1;
        continue;
      }
    }
    if (in_class && c == ']') in_class = false;
    out.push_back(c);
  }
  return out;
}

}  // namespace

std::optional<Pattern> Pattern::try_compile(const std::string& source) {
  int error = 0;
  PCRE2_SIZE offset = 0;
  const std::string pattern = with_marks_in_words(source);
  // PCRE2_UTF makes matching work on characters instead of bytes, and PCRE2_UCP gives "\w", "\d"
  // and caseless matching their Unicode meaning.
  pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                                   PCRE2_UTF | PCRE2_UCP, &error, &offset, nullptr);
  if (code == nullptr) return std::nullopt;
  pcre2_jit_compile(code, PCRE2_JIT_COMPLETE);  // the interpreter runs when JIT is unavailable
  Pattern p;
  // find_checked dereferences code_ without a null check, so a Pattern is handed out only once
  // this is set.
  p.code_ = std::make_shared<const Code>(code);
  return p;
}

Pattern::Pattern(const std::string& pattern) {
  auto p = try_compile(pattern);
  if (!p) {
    std::fprintf(stderr, "formatter: fixed pattern does not compile: %s\n", pattern.c_str());
    std::abort();
  }
  code_ = std::move(p->code_);
}

std::optional<Captures> Pattern::find(std::string_view subject, size_t start) const {
  return find_checked(subject, start, false);
}

// Text before `start` stays visible to lookbehinds and boundaries, and "^" does not match at a
// later start, unlike in find_at. Pass utf_checked only after a search has checked this same
// subject, since PCRE2's behaviour on unchecked invalid UTF-8 is undefined.
std::optional<Captures> Pattern::find_checked(std::string_view subject, size_t start, bool utf_checked) const {
  // A start equal to the size is allowed, because an empty match can still sit at the end.
  if (start > subject.size()) return std::nullopt;
  const uint32_t pairs = code_->groups + 1;
  static thread_local SharedMatchData shared;
  pcre2_match_data* md = pairs <= kSharedPairs ? shared.md : pcre2_match_data_create(pairs, nullptr);
  int rc = pcre2_match(code_->code, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), start,
                       utf_checked ? PCRE2_NO_UTF_CHECK : 0, md, nullptr);
  std::optional<Captures> out;
  // Negative codes cover both "no match" and errors such as invalid UTF-8; the caller sees nullopt
  // for either.
  if (rc >= 0) {
    PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md);
    // The spans are copied out because the next search on this thread overwrites the shared block.
    // This also lets a replacer run searches of its own.
    std::vector<std::pair<size_t, size_t>> spans(pairs);
    for (uint32_t i = 0; i < pairs; ++i) {
      // Groups past the highest one that took part are reported unset.
      if (static_cast<int>(i) < rc || rc == 0) spans[i] = {ov[2 * i], ov[2 * i + 1]};
      else spans[i] = {PCRE2_UNSET, PCRE2_UNSET};
    }
    out.emplace(subject, std::move(spans));
  }
  if (md != shared.md) pcre2_match_data_free(md);
  return out;
}

// Matches do not overlap. For "x*" on "axé" (4 bytes) the spans are 0-0, 1-2, 2-2 and 4-4: after
// the empty match at 2, byte 3 is the second half of "é" and is skipped.
std::vector<Captures> Pattern::find_all(std::string_view subject) const {
  std::vector<Captures> out;
  size_t start = 0;
  bool checked = false;  // the first search checks the text's UTF-8, later ones need not
  while (start <= subject.size()) {
    auto m = find_checked(subject, start, checked);
    checked = true;
    if (!m) break;
    size_t b = m->begin(), e = m->end();
    out.push_back(std::move(*m));
    if (e > b) {
      start = e;
    } else {
      // An empty match: step over one whole character.
      start = e + 1;
      while (start < subject.size() && (static_cast<unsigned char>(subject[start]) & 0xC0) == 0x80) ++start;
    }
  }
  return out;
}

// All matches are found before the first replacement, so inserted text is never searched again.
// With "\d+" and the replacement "#", "a1b22" becomes "a#b#".
std::string Pattern::replace_all(std::string_view subject, const Replacer& replacer) const {
  std::string out;
  size_t last = 0;
  for (const Captures& m : find_all(subject)) {
    out.append(subject.substr(last, m.begin() - last));
    out += replacer(m);
    last = m.end();
  }
  out.append(subject.substr(last));
  return out;
}

std::string Pattern::replace_all(std::string_view subject, std::string_view templ) const {
  return replace_all(subject, [templ](const Captures& c) { return expand_template(templ, c); });
}

std::string Pattern::replace_first(std::string_view subject, const Replacer& replacer) const {
  auto m = find(subject);
  if (!m) return std::string(subject);
  std::string out(subject.substr(0, m->begin()));
  out += replacer(*m);
  out.append(subject.substr(m->end()));
  return out;
}

std::string Pattern::replace_first(std::string_view subject, std::string_view templ) const {
  return replace_first(subject, [templ](const Captures& c) { return expand_template(templ, c); });
}

// The name is taken as long as possible: "$1_x" asks for a group "1_x" and inserts nothing, while
// "$1$2" gives two groups because "$" ends a name.
std::string expand_template(std::string_view templ, const Captures& caps) {
  std::string out;
  for (size_t i = 0; i < templ.size();) {
    char c = templ[i];
    if (c != '$') {
      out.push_back(c);
      ++i;
      continue;
    }
    if (i + 1 < templ.size() && templ[i + 1] == '$') {
      out.push_back('$');
      i += 2;
      continue;
    }
    size_t j = i + 1;
    auto is_name = [](char ch) {
      return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') || ch == '_';
    };
    while (j < templ.size() && is_name(templ[j])) ++j;
    std::string_view name = templ.substr(i + 1, j - i - 1);
    // A "$" with no name behind it, as in "$ 5" or at the end, stays as text.
    if (name.empty()) {
      out.push_back('$');
      ++i;
      continue;
    }
    bool numeric = true;
    size_t index = 0;
    for (char ch : name) {
      // The limit is tested before the multiplication, which keeps index far from overflowing. A
      // longer number is treated like a name and inserts nothing.
      if (ch < '0' || ch > '9' || index > 100000) {
        numeric = false;
        break;
      }
      index = index * 10 + static_cast<size_t>(ch - '0');
    }
    if (numeric) out.append(caps.group(index));
    i = j;
  }
  return out;
}

}  // namespace tivok::formatter
