/*
 * Rewrites dictated phrases as code in a fixed order: case commands such as "snake case" first,
 * then curly double quotes, then spoken symbols, and last the spacing around those symbols. Case
 * commands must run first, while the symbol phrases are still words that can end an identifier. A
 * separate lookup decides from an application id whether the program is a terminal or code editor.
 */
#include "formatter/devsyntax.h"

#include <vector>

#include "base/ascii.h"
#include "formatter/pattern.h"
#include "formatter/strings.h"
#include "formatter/text.h"

namespace tivok::devsyntax {
namespace {

using formatter::Pattern;
namespace strings = formatter::strings;

constexpr std::string_view kBundleIds[] = {
    "com.apple.Terminal", "com.googlecode.iterm2", "com.microsoft.VSCode", "com.microsoft.VSCodeInsiders",
    "com.apple.dt.Xcode", "dev.zed.Zed", "dev.warp.Warp-Stable", "net.kovidgoyal.kitty",
    "com.github.wez.wezterm", "org.alacritty", "co.zeit.hyper", "com.sublimetext.4",
    "com.todesktop.230313mzl4w4u92"};
constexpr std::string_view kBundlePrefixes[] = {"com.jetbrains.", "com.vscodium"};

// Window classes of the same kinds of programs on X11 desktops, compared in lower case.
constexpr std::string_view kWindowClasses[] = {
    "gnome-terminal", "gnome-terminal-server", "org.gnome.terminal", "org.gnome.console", "kgx",
    "konsole", "org.kde.konsole", "xterm", "uxterm", "urxvt", "rxvt", "xfce4-terminal", "terminator",
    "tilix", "com.gexperts.tilix", "alacritty", "kitty", "wezterm", "org.wezfurlong.wezterm", "foot",
    "st-256color", "lxterminal", "mate-terminal", "qterminal", "guake", "yakuake", "hyper", "warp",
    "dev.warp.warp", "code", "code-oss", "code - insiders", "vscodium", "codium", "cursor", "zed",
    "dev.zed.zed", "sublime_text", "jetbrains-idea", "jetbrains-idea-ce", "jetbrains-pycharm",
    "jetbrains-pycharm-ce", "jetbrains-clion", "jetbrains-goland", "jetbrains-webstorm",
    "jetbrains-rider", "jetbrains-phpstorm", "jetbrains-rubymine", "jetbrains-studio", "emacs", "gvim",
    "neovide", "kate", "org.kde.kate", "gnome-builder", "org.gnome.builder"};

const Pattern& case_style_re() {
  // The whitespace at the end is required, so a command that closes the text with no word after it
  // does not match.
  static const Pattern p(
      R"((?i)\b(screaming snake case|constant case|snake case|kebab case|dash case|camel case|pascal case)\s+)");
  return p;
}

// OR-ing 0x20 folds ASCII capitals to lower case. The apostrophe counts, so "don't" is one word,
// while a hyphen or comma ends it.
bool is_word_char(char32_t c) {
  return (c < 0x80) ? (((c | 0x20) >= 'a' && (c | 0x20) <= 'z') || (c >= '0' && c <= '9') || c == '\'')
                    : text::is_alnum(c);
}

// Words that open a symbol phrase end an identifier: "snake case get user open paren" gives
// "get_user open paren", and the symbol pass then finds its phrase whole.
constexpr std::string_view kEndingWords[] = {"not", "fat", "open", "thin", "bang", "close", "equals",
                                             "double", "triple", "underscore"};

bool is_ending_word(std::string_view w) {
  for (auto e : kEndingWords)
    if (e == w) return true;
  return false;
}

// Returns `i` itself when no word starts there, which the caller takes as the end of the run.
size_t word_end(std::string_view s, size_t i) {
  while (i < s.size()) {
    size_t len = 0;
    if (!is_word_char(strings::decode_at(s, i, &len))) break;
    i += len;
  }
  return i;
}

// Expects lower-cased words and "dash case" already renamed to "kebab case"; a style not named
// here joins with underscores. The screaming styles are raised after joining: max_size becomes
// MAX_SIZE.
std::string styled(std::string_view style, const std::vector<std::string>& words) {
  std::string out;
  for (size_t k = 0; k < words.size(); ++k) {
    const std::string& w = words[k];
    if (style == "camel case") out += k == 0 ? w : strings::upper_first(w);
    else if (style == "pascal case") out += strings::upper_first(w);
    else {
      if (k > 0) out += style == "kebab case" ? "-" : "_";
      out += w;
    }
  }
  if (style == "screaming snake case" || style == "constant case") out = text::to_upper_full(out);
  return out;
}

std::string apply_case_styles(std::string_view text) {
  std::string out;
  // `copied` marks the input already written out, `scan` where the next search starts. "snake case
  // user id end case now" collects "user" and "id", moves run_end past "end case" and gives
  // "user_id now".
  size_t copied = 0, scan = 0;
  while (auto m = case_style_re().find(text, scan)) {
    std::string style = text::to_lower_full(m->group(1));
    if (style == "dash case") style = "kebab case";
    std::vector<std::string> words;
    size_t pos = m->end(), run_end = m->end();
    // An identifier takes six words at most; what follows stays as prose.
    while (words.size() < 6) {
      const size_t b = pos;
      const size_t e = word_end(text, b);
      if (e == b) break;
      std::string lower = text::to_lower_full(text.substr(b, e - b));
      if (is_ending_word(lower)) break;
      // These words close the run only when "case" follows; otherwise they belong to the name, so
      // "snake case end date" gives "end_date".
      if (lower == "end" || lower == "stop") {
        size_t after = e;
        while (after < text.size() && text[after] == ' ') ++after;
        if (text::to_lower_full(text.substr(after, 4)) == "case") {
          run_end = after + 4;
          break;
        }
      }
      words.push_back(std::move(lower));
      // Set before the test for a space, so that punctuation ends the run but stays in the text:
      // "snake case user id, then" gives "user_id, then".
      run_end = e;
      if (e == text.size() || text[e] != ' ') break;
      pos = e;
      while (pos < text.size() && text[pos] == ' ') ++pos;
    }
    if (words.empty()) {
      // Only the search moves on; `copied` stays, so a command without words is kept as spoken.
      scan = m->end();
      continue;
    }
    out.append(text.substr(copied, m->begin() - copied));
    out += styled(style, words);
    copied = scan = run_end;
  }
  out.append(text.substr(copied));
  return out;
}

std::string straight_quotes(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size();) {
    size_t len = 0;
    char32_t c = strings::decode_at(text, i, &len);
    if (c == 0x201C || c == 0x201D || c == 0x201E) out.push_back('"');
    else out.append(text.substr(i, len));
    i += len;
  }
  return out;
}

}  // namespace

std::string apply_spoken_code_syntax(std::string_view input) {
  std::string t = apply_case_styles(input);
  t = straight_quotes(t);
  // "curly brace" is tried before "curly", so that "open curly brace" does not leave "brace" behind.
  static constexpr std::pair<std::string_view, std::string_view> kSymbols[] = {
      {"open (?:paren|parenthesis|parentheses)", "("},
      {"close (?:paren|parenthesis|parentheses)", ")"},
      {"open (?:bracket|square bracket)", "["},
      {"close (?:bracket|square bracket)", "]"},
      {"open (?:brace|curly brace|curly)", "{"},
      {"close (?:brace|curly brace|curly)", "}"},
      {"triple equals", " === "},
      {"double equals|equals equals", " == "},
      {"not equals|bang equals", " != "},
      {"fat arrow", " => "},
      {"thin arrow|dash arrow", " -> "},
      {"equals sign|equals", " = "},
      {"underscore", "_"},
  };
  bool changed = false;
  // Table order matters: "double equals" has to be replaced before plain "equals", or "double"
  // would be left behind.
  for (auto [spoken, written] : kSymbols) {
    auto p = Pattern::try_compile("(?i)\\b(?:" + std::string(spoken) + ")\\b");
    if (!p) continue;
    std::string next = p->replace_all(t, [written](const formatter::Captures&) { return std::string(written); });
    changed = changed || next != t;
    t = std::move(next);
  }
  // Without a spoken symbol the spacing is left alone, so ordinary prose with brackets is not
  // closed up.
  if (!changed) return t;
  static const Pattern underscore(R"(\s*_\s*)"), open(R"(([(\[])\s+)"), close(R"(\s+([)\]]))"),
      call(R"((\w)\s+([(\[]))"), spaces(R"( {2,})");
  // For "foo open paren a close paren" the text goes from "foo ( a )" to "foo (a )", "foo (a)" and
  // "foo(a)". Collapsing spaces comes last because padded operators leave doubles: "x  ==  y"
  // becomes "x == y".
  t = underscore.replace_all(t, "_");
  t = open.replace_all(t, "$1");
  t = close.replace_all(t, "$1");
  t = call.replace_all(t, "$1$2");
  return spaces.replace_all(t, " ");
}

bool is_terminal_app(std::string_view app_id) {
  for (auto id : kBundleIds)
    if (id == app_id) return true;
  for (auto prefix : kBundlePrefixes)
    if (app_id.starts_with(prefix)) return true;
  // Only window classes ignore case, so "Code" matches "code"; bundle identifiers above must match
  // exactly.
  const std::string lower = fw::ascii_lower(app_id);
  for (auto cls : kWindowClasses)
    if (cls == lower) return true;
  return false;
}

}  // namespace tivok::devsyntax
