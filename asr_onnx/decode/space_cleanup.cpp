#include "decode/space_cleanup.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <memory>

namespace asr_onnx::decode {
namespace {

// \s and \b spelled out: white space is never a word character, so a boundary after white space
// is a word character next. Word characters are Unicode's (letters, marks, digits, connectors,
// joiners), which PCRE2's own \w falls short of.
constexpr const char* kPattern =
    R"(\A\p{White_Space}|\p{White_Space}(?![\p{Alphabetic}\p{M}\p{Nd}\p{Pc}\p{Join_Control}]))"
    R"(|(\p{White_Space})(?=[\p{Alphabetic}\p{M}\p{Nd}\p{Pc}\p{Join_Control}]))";
constexpr const char* kReplacement = "${1:+ :}";

struct CodeFree {
  void operator()(pcre2_code* c) const { pcre2_code_free(c); }
};
struct MatchDataFree {
  void operator()(pcre2_match_data* m) const { pcre2_match_data_free(m); }
};

// Compiled once for the process, on first use.
const pcre2_code* space_cleanup_pattern() {
  static const std::unique_ptr<pcre2_code, CodeFree> code([] {
    int error = 0;
    PCRE2_SIZE offset = 0;
    return pcre2_compile(reinterpret_cast<PCRE2_SPTR>(kPattern), PCRE2_ZERO_TERMINATED, PCRE2_UTF | PCRE2_UCP, &error,
                         &offset, nullptr);
  }());
  return code.get();
}

}  // namespace

std::string cleanup_spaces(const std::string& text) {
  const pcre2_code* code = space_cleanup_pattern();
  if (code == nullptr || text.empty()) return text;
  const std::unique_ptr<pcre2_match_data, MatchDataFree> md(pcre2_match_data_create_from_pattern(code, nullptr));
  // Every match is one character and gives at most one byte, so the text never grows.
  std::string out(text.size() + 1, '\0');
  PCRE2_SIZE length = out.size();
  const int rc = pcre2_substitute(code, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), 0,
                                  PCRE2_SUBSTITUTE_GLOBAL | PCRE2_SUBSTITUTE_EXTENDED, md.get(), nullptr,
                                  reinterpret_cast<PCRE2_SPTR>(kReplacement), PCRE2_ZERO_TERMINATED,
                                  reinterpret_cast<PCRE2_UCHAR*>(out.data()), &length);
  if (rc < 0) return text;
  out.resize(length);
  return out;
}

}  // namespace asr_onnx::decode
