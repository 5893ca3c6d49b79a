#pragma once

namespace tivok::formatter {

// The text of "prompt.json", compiled into the program.
extern const char* const kPromptJson;

}  // namespace tivok::formatter
