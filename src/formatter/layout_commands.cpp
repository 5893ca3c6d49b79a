// Spoken layout commands: a new paragraph, a new line and a bullet point, in every language.
#include <array>

#include "formatter/pattern.h"
#include "formatter/rules.h"
#include "formatter/text.h"

namespace tivok::formatter::rules {
namespace {

struct LayoutCommand {
  Pattern pattern;
  std::string replacement;
};

// The words go into the expression unescaped, as alternatives. The match also takes the white
// space on both sides and one comma or period after the command, so "Hello, new line. World"
// becomes "Hello", a line break and "World".
Pattern command_pattern(std::string_view lead, std::string_view words) {
  return Pattern("(?i)" + std::string(lead) + "\\s*\\b(?:" + std::string(words) + ")\\b[,.]?\\s*");
}

// Applied in this order, and the white space a later command takes includes line breaks written by
// an earlier one. The bullet also swallows a period before it: "Milk. Bullet point eggs" gives
// "Milk" and "- eggs" on the next line.
const std::array<LayoutCommand, 3>& layout_commands() {
  static const std::array<LayoutCommand, 3> commands = {
      LayoutCommand{command_pattern(",?",
                                    "new paragraph|neuer absatz|nouveau paragraphe|nuevo párrafo|nuevo parrafo|"
                                    "nuovo paragrafo|nieuwe alinea|novo parágrafo|novo paragrafo|nowy akapit|"
                                    "नया पैराग्राफ|नया पैरा|नया अनुच्छेद|न्यू पैराग्राफ"),
                    "\n\n"},
      LayoutCommand{command_pattern(",?",
                                    "new line|next line|neue zeile|nouvelle ligne|à la ligne|nueva línea|"
                                    "nueva linea|nuova riga|a capo|nieuwe regel|nova linha|nowa linia|nowy wiersz|"
                                    "नई लाइन|नयी लाइन|न्यू लाइन|नई पंक्ति|नयी पंक्ति|अगली लाइन|अगली पंक्ति"),
                    "\n"},
      LayoutCommand{command_pattern("[,.]?",
                                    "bullet point|next bullet|new bullet|aufzählungspunkt|stichpunkt|puce|viñeta|"
                                    "punto elenco|nuovo punto elenco|opsommingsteken|nieuw lijstpunt|novo marcador|"
                                    "marcador|punktor|nowy punkt|बुलेट पॉइंट|बुलेट पोइंट|बुलेट प्वाइंट|नया बुलेट|"
                                    "अगला बुलेट"),
                    "\n- "},
  };
  return commands;
}

// Words that, right after a command, show it to be part of a sentence, as in "a new line of
// products".
const Pattern& complement_guard_re() {
  static const Pattern p("(?i)^(of|von|de|del|du|d')\\b");
  return p;
}

}  // namespace

std::string apply_layout_commands(std::string_view input) {
  std::string t(input);
  for (const LayoutCommand& command : layout_commands()) {
    // The callback reads subject while the new string is being built; t is replaced just after
    // that, so the view stays valid throughout.
    std::string_view subject = t;
    t = command.pattern.replace_all(subject, [&](const Captures& m) {
      std::string lower = text::to_lower_full(m.whole());
      // Dutch commands skip the complement test, because "de" is the Dutch article and may well
      // begin the dictated text that follows.
      if (lower.find("nieuw") != std::string::npos || lower.find("opsomming") != std::string::npos)
        return command.replacement;
      // The match has already taken the space after the command, so its end lies on the next word.
      // Returning the whole match keeps the original comma and spaces.
      if (complement_guard_re().find_at(subject, m.end())) return std::string(m.whole());
      return command.replacement;
    });
  }
  return t;
}

}  // namespace tivok::formatter::rules
