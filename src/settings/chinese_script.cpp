#include "settings/chinese_script.h"

#include <string>
#include <vector>

#include "base/ascii.h"

namespace tivok {

std::optional<ChineseScript> chinese_script_for_locale(std::string_view tag) {
  std::string norm = fw::ascii_lower(tag);
  for (char& c : norm)
    if (c == '_') c = '-';
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    size_t dash = norm.find('-', start);
    parts.push_back(norm.substr(start, dash - start));
    if (dash == std::string::npos) break;
    start = dash + 1;
  }
  bool hant = false, hans = false, region = false;
  for (const auto& p : parts) {
    hant |= p == "hant";
    hans |= p == "hans";
    region |= p == "tw" || p == "hk" || p == "mo";
  }
  if (parts[0] == "zh")
    return (!hant && (!region || hans)) ? ChineseScript::Simplified : ChineseScript::Traditional;
  if (parts[0] == "yue") return hans ? ChineseScript::Simplified : ChineseScript::Traditional;
  return std::nullopt;
}

}  // namespace tivok
