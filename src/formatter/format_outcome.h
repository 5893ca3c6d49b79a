#pragma once
// What one formatter run returns to its caller.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tivok::formatter {

struct FormatOutcome {
  uint64_t elapsed_ms = 0;               // start of the call to the end of the emoji pass
  const char* backend_label = "rules";   // "rules", "local" or "apple_intelligence"
  std::optional<std::string> rewrite;    // the cleaned model answer, accepted or not
  std::string final_text;
  std::vector<std::string> notes;        // why no model answer was used
};

}  // namespace tivok::formatter
