#pragma once
// Language-code lists as the speech engines report them.
#include <string>
#include <vector>

namespace tivok {

// "zh-Hans" and "zh-Hant" become "zh"; later repetitions are dropped, first-occurrence order kept.
std::vector<std::string> normalize_language_list(const std::vector<std::string>& codes);

}  // namespace tivok
