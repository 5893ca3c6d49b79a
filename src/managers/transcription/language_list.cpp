/*
 * Folds the script tag before checking for duplicates, so {"zh-Hans", "en", "zh-Hant"} becomes
 * {"zh", "en"}.
 */
#include "managers/transcription/language_list.h"

#include <algorithm>

namespace tivok {

std::vector<std::string> normalize_language_list(const std::vector<std::string>& codes) {
  std::vector<std::string> out;
  for (const auto& code : codes) {
    std::string c = (code == "zh-Hans" || code == "zh-Hant") ? std::string("zh") : code;
    if (std::find(out.begin(), out.end(), c) == out.end()) out.push_back(std::move(c));
  }
  return out;
}

}  // namespace tivok
