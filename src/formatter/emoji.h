#pragma once
// Spoken emoji names ("thumbs up emoji") become the emoji; the last step of every formatter run.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "formatter/format_outcome.h"

namespace tivok::formatter::emoji {

// Addresses, then emoji names, then the outcome with the time since `started`.
FormatOutcome apply_emoji(std::chrono::steady_clock::time_point started, const char* backend_label,
                          std::optional<std::string> rewrite, std::string_view final_text,
                          std::vector<std::string> notes);

// The emoji rule alone.
std::string replace_emoji_names(std::string_view text);
// Letters, digits and apostrophes kept from the ends inward, lower-cased, apostrophes removed.
std::string normalize_token(std::string_view token);
const std::unordered_map<std::string_view, std::string_view>& emoji_names();

}  // namespace tivok::formatter::emoji
