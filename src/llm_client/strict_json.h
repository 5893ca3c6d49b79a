#pragma once
// JSON parsing that refuses a member given twice in one object ("duplicate field `{}`"); trailing
// text after the value is refused as always.
#include <nlohmann/json.hpp>

#include <functional>
#include <string>

#include "base/result.h"

namespace tivok::llm_client {

// `watched` limits the check to the member names it accepts; none: every member is checked.
fw::Result<nlohmann::json> parse_rejecting_duplicates(
    const std::string& text, const std::function<bool(const std::string&)>& watched = nullptr);

}  // namespace tivok::llm_client
