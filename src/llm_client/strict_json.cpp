/*
 * Parses JSON while a callback watches the keys, because the parser by itself accepts a repeated
 * member without complaint. A syntax error takes precedence over a duplicate found earlier, since
 * the parser throws before the duplicate is looked at.
 */
#include "llm_client/strict_json.h"

#include <optional>
#include <unordered_set>
#include <vector>

namespace tivok::llm_client {

fw::Result<nlohmann::json> parse_rejecting_duplicates(const std::string& text,
                                                      const std::function<bool(const std::string&)>& watched) {
  // One set of seen names per object still open, so with "a" watched [{"a":1},{"a":2}] passes and
  // {"a":1,"a":2} does not.
  std::vector<std::unordered_set<std::string>> open;
  std::optional<std::string> duplicate;
  auto callback = [&](int, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
    using E = nlohmann::json::parse_event_t;
    if (event == E::object_start) {
      open.emplace_back();
    } else if (event == E::object_end) {
      if (!open.empty()) open.pop_back();
    } else if (event == E::key && !open.empty()) {
      const std::string key = parsed.get<std::string>();
      if ((!watched || watched(key)) && !open.back().insert(key).second && !duplicate) duplicate = key;
    }
    return true;
  };
  try {
    auto value = nlohmann::json::parse(text, callback);
    if (duplicate) return fw::err("duplicate field `{}`", *duplicate);
    return value;
  } catch (const nlohmann::json::exception& e) {
    return fw::err("{}", e.what());
  }
}

}  // namespace tivok::llm_client
