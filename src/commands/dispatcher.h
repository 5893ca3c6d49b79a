#pragma once
// The command dispatcher: the framework's handler of every interface invocation. It knows exactly
// the commands of the table, accepts them only from our own windows over the token-checked
// transport, and runs them synchronously or on the asynchronous runtime as the table says.
#include <string_view>
#include <vector>

#include "commands/registry.h"
#include "fw/app.h"
#include "base/result.h"

namespace tivok {

inline constexpr std::string_view kMainWindow = "main";
inline constexpr std::string_view kOverlayWindow = "recording_overlay";

// The main window may call every command; the overlay only what its page needs.
bool window_may_call(std::string_view window, std::string_view command);

bool is_table_command(std::string_view name);

// Fails when a command of the table has no body, or a registered body is not a command of the
// table or runs in the wrong mode.
fw::Result<void> check_command_registry(fw::App& app, const std::vector<CommandDesc>& commands);

// True when `inv` names a command of the table; the invocation is then answered exactly once.
bool dispatch_command(fw::App& app, fw::Invocation inv);

}  // namespace tivok
