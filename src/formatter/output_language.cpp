/*
 * Maps a language code to its English name by exact comparison, so "EN" or "en-US" gives nullopt.
 */
#include "formatter/output_language.h"

#include <array>
#include <utility>

namespace tivok {

std::optional<std::string> language_name_for_code(std::string_view code) {
  // The size is written out: adding a language means raising 14 as well, or the code does not
  // compile.
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 14> kNames = {{
      {"en", "English"}, {"de", "German"},  {"fr", "French"},  {"es", "Spanish"}, {"it", "Italian"},
      {"pt", "Portuguese"}, {"nl", "Dutch"}, {"pl", "Polish"}, {"sv", "Swedish"}, {"da", "Danish"},
      {"fi", "Finnish"}, {"cs", "Czech"},   {"el", "Greek"},   {"hi", "Hindi"},
  }};
  for (const auto& [c, name] : kNames)
    if (code == c) return std::string(name);
  return std::nullopt;
}

}  // namespace tivok
