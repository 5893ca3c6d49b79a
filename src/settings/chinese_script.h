#pragma once
#include <optional>
#include <string_view>

#include "settings/enums.h"

namespace tivok {

// Simplified or traditional when the language tag names a Chinese script, else nothing.
// "zh" is traditional with "hant", or with a region tw/hk/mo and no "hans"; "yue" is traditional
// unless "hans" is given.
std::optional<ChineseScript> chinese_script_for_locale(std::string_view tag);

}  // namespace tivok
