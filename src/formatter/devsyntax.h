#pragma once
// Spoken identifiers and operators into code, for terminals and code editors.
#include <string>
#include <string_view>

namespace tivok::devsyntax {

std::string apply_spoken_code_syntax(std::string_view text);

// Whether the pass applies to the frontmost application. This platform names applications by
// their window class (WM_CLASS instance or class), the other by bundle identifier; both are
// accepted from one table.
bool is_terminal_app(std::string_view app_id);

}  // namespace tivok::devsyntax
