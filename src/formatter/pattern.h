#pragma once
// Compiled patterns with capture groups for the rule passes: Unicode classes and word boundaries,
// caseless matching by simple case folding, and our own "$n" replacement templates.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tivok::formatter {

// One match: the whole span and every capture group, as byte offsets into the searched text.
class Captures {
 public:
  Captures(std::string_view subject, std::vector<std::pair<size_t, size_t>> spans)
      : subject_(subject), spans_(std::move(spans)) {}
  size_t begin() const { return spans_[0].first; }
  size_t end() const { return spans_[0].second; }
  std::string_view whole() const { return group(0); }
  size_t size() const { return spans_.size(); }
  // Whether group `i` took part in the match.
  bool matched(size_t i) const;
  // The text of group `i`; empty when it did not take part.
  std::string_view group(size_t i) const;

 private:
  std::string_view subject_;
  std::vector<std::pair<size_t, size_t>> spans_;
};

class Pattern {
 public:
  // A fixed pattern: one that does not compile is a programming error and aborts.
  explicit Pattern(const std::string& pattern);
  // A pattern built from data; nullopt when it does not compile.
  static std::optional<Pattern> try_compile(const std::string& pattern);

  // The leftmost match in `subject` at or after byte `start` (offsets relative to `subject`).
  std::optional<Captures> find(std::string_view subject, size_t start = 0) const;
  // The match found by searching the slice that starts at `pos` ("^" anchors there); offsets
  // relative to the slice.
  std::optional<Captures> find_at(std::string_view subject, size_t pos) const {
    return find(subject.substr(pos));
  }
  bool matches(std::string_view subject) const { return find(subject).has_value(); }
  std::vector<Captures> find_all(std::string_view subject) const;

  using Replacer = std::function<std::string(const Captures&)>;
  std::string replace_all(std::string_view subject, const Replacer& replacer) const;
  std::string replace_all(std::string_view subject, std::string_view templ) const;
  std::string replace_first(std::string_view subject, const Replacer& replacer) const;
  std::string replace_first(std::string_view subject, std::string_view templ) const;

 private:
  Pattern() = default;
  std::optional<Captures> find_checked(std::string_view subject, size_t start, bool utf_checked) const;
  struct Code;
  std::shared_ptr<const Code> code_;
};

// Expands a replacement template: "$" and the longest run of letters, digits and "_" names a
// group (numbers only; other names insert nothing), "$$" is one "$", an unset group is empty.
std::string expand_template(std::string_view templ, const Captures& caps);

}  // namespace tivok::formatter
