#pragma once
// Running the user's paste script: the program itself (no shell) with the text as its one
// argument and no standard streams, waited for on a thread of its own within a time limit.
#include <chrono>
#include <functional>
#include <string>

#include "base/result.h"

namespace tivok {

inline constexpr std::chrono::milliseconds kExternalScriptTimeLimit{30000};

// Starts the program; `done` runs on the waiter thread with its outcome. A program still running
// after `limit` is killed and reported as hanging.
fw::Result<void> start_external_script(const std::string& path, const std::string& arg, std::chrono::milliseconds limit,
                                       std::function<void(fw::Result<void>)> done);

}  // namespace tivok
