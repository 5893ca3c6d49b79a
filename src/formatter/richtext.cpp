/*
 * Recognises a small set of Markdown with regular expressions and rewrites it as plain text or as
 * an HTML fragment. Inline marks are replaced over a whole string in a fixed order: links, bold,
 * then the two italic forms. Lists are handled line by line by markdown_to_html, which passes the
 * text of each line to inline_markdown_to_html. The patterns are static locals, compiled on first
 * use.
 */
#include "formatter/richtext.h"

#include <vector>

#include "formatter/pattern.h"
#include "formatter/strings.h"

namespace tivok::richtext {
namespace {

using formatter::Pattern;

// Group 1 is the label and group 2 the address, which ends at the first ")" or white space. Other
// schemes than http and https are left as text.
const Pattern& link_re() {
  static const Pattern p(R"(\[([^\]\n]+)\]\((https?://[^)\s]+)\))");
  return p;
}
const Pattern& bold_re() {
  static const Pattern p(R"(\*\*([^*\n]+)\*\*)");
  return p;
}
// Groups 1 and 3 hold the characters around the stars. They are part of the match, so a
// replacement has to put them back. Requiring a non-word neighbour leaves "2*3*4" alone; the
// underscore form does the same for "snake_case_name".
const Pattern& italic_star_re() {
  static const Pattern p(R"((^|[^*\w])\*([^*\n]+)\*([^*\w]|$))");
  return p;
}
const Pattern& italic_underscore_re() {
  static const Pattern p(R"((^|[^_\w])_([^_\n]+)_([^_\w]|$))");
  return p;
}
// The white space after the marker is required, so a line that opens with "**bold**" is no bullet.
// Group 1 is the item without its marker.
const Pattern& bullet_item_re() {
  static const Pattern p(R"(^\s*[-*]\s+(.*)$)");
  return p;
}
// Accepts "1." and "1)". As white space must follow, "3.5 kg" is not an item.
const Pattern& numbered_item_re() {
  static const Pattern p(R"(^\s*\d+[.)]\s+(.*)$)");
  return p;
}

// Lines split at line feeds; a carriage return before a line feed belongs to the break.
std::vector<std::string_view> lines_of(std::string_view text) {
  // The views point into text. There is always at least one line, and a final line feed adds an
  // empty one: "a\r\nb\n" gives "a", "b" and "".
  std::vector<std::string_view> out;
  size_t b = 0;
  for (;;) {
    size_t e = text.find('\n', b);
    std::string_view line = text.substr(b, e == std::string_view::npos ? std::string_view::npos : e - b);
    if (e != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    out.push_back(line);
    if (e == std::string_view::npos) break;
    b = e + 1;
  }
  return out;
}

// The double quote is included because link addresses end up inside an href attribute.
std::string escape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

}  // namespace

bool has_numbered_item(std::string_view text) {
  for (auto line : lines_of(text))
    if (numbered_item_re().matches(line)) return true;
  return false;
}

size_t count_bullet_items(std::string_view text) {
  size_t n = 0;
  for (auto line : lines_of(text))
    if (bullet_item_re().matches(line)) ++n;
  return n;
}

bool has_dash_item(std::string_view text) {
  for (auto line : lines_of(text))
    if (formatter::strings::trim_start(line).starts_with("- ")) return true;
  return false;
}

// Bullets count only if some line starts with "- ", so a text with nothing but "* " items is not
// taken for Markdown.
bool has_markdown(std::string_view text) {
  return bold_re().matches(text) || link_re().matches(text) || italic_star_re().matches(text) ||
         italic_underscore_re().matches(text) || has_numbered_item(text) ||
         (count_bullet_items(text) >= 1 && has_dash_item(text));
}

// List markers stay as written. Bold goes before italic so that nested marks peel off from the
// inside: "***a***" becomes "*a*" and then "a".
std::string markdown_to_plain(std::string_view text) {
  std::string t = link_re().replace_all(text, "$1 ($2)");
  t = bold_re().replace_all(t, "$1");
  t = italic_star_re().replace_all(t, "$1$2$3");
  return italic_underscore_re().replace_all(t, "$1$2$3");
}

std::string inline_markdown_to_html(std::string_view line) {
  // Escaping comes first, or it would also escape the tags added below. It leaves the Markdown
  // characters alone, so the patterns still match: "a < **b**" gives "a &lt; <b>b</b>".
  std::string t = escape(line);
  t = link_re().replace_all(t, "<a href=\"$2\">$1</a>");
  t = bold_re().replace_all(t, "<b>$1</b>");
  t = italic_star_re().replace_all(t, "$1<i>$2</i>$3");
  return italic_underscore_re().replace_all(t, "$1<i>$2</i>$3");
}

// Walks the lines and remembers which list is open. "Hi", "- a", "- b", "Bye" on four lines give
// "Hi<ul><li>a</li><li>b</li></ul><br>Bye".
std::string markdown_to_html(std::string_view text) {
  enum class State { None, Bullet, Numbered } state = State::None;
  std::string out;
  // Does nothing outside a list, so it can be called before any change of state.
  auto close_list = [&] {
    if (state == State::Bullet) out += "</ul>";
    if (state == State::Numbered) out += "</ol>";
    state = State::None;
  };
  bool first = true;
  for (auto line : lines_of(text)) {
    if (auto m = bullet_item_re().find(line)) {
      if (state != State::Bullet) {
        close_list();
        out += "<ul>";
      }
      out += "<li>" + inline_markdown_to_html(m->group(1)) + "</li>";
      state = State::Bullet;
    } else if (auto n = numbered_item_re().find(line)) {
      // Switching from bullets to numbers closes the one list before opening the other. The
      // written numbers are dropped, and the <ol> counts its items itself.
      if (state != State::Numbered) {
        close_list();
        out += "<ol>";
      }
      out += "<li>" + inline_markdown_to_html(n->group(1)) + "</li>";
      state = State::Numbered;
    } else {
      close_list();
      if (formatter::strings::trim(line).empty()) {
        out += "<br><br>";
      } else {
        // The first line needs no break, and after a blank line the two breaks already written are
        // enough: "a", "", "b" give "a<br><br>b".
        if (!first && !out.ends_with("<br><br>")) out += "<br>";
        out += inline_markdown_to_html(line);
      }
    }
    first = false;
  }
  // A text that ends inside a list has no later line to close it.
  close_list();
  return out;
}

}  // namespace tivok::richtext
