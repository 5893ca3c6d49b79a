#pragma once
// Running the user's paste script: the program itself (no shell) with the text as its one
// argument and no standard streams, in a process group of its own, waited for on a thread of its
// own within a time limit.
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>

#include "base/result.h"

namespace tivok {

inline constexpr std::chrono::milliseconds kExternalScriptTimeLimit{30000};

// The program a configured path names, once it is the user's own: an absolute path to a regular
// file owned by the user or root and writable by nobody else. The resolved path, or why not.
fw::Result<std::string> checked_script_path(const std::string& path, uid_t user);

// Starts the program; `done` runs on the waiter thread with its outcome. A program still running
// after `limit` is killed and reported as hanging; whatever it left running in its group is ended
// at the limit too.
fw::Result<void> start_external_script(const std::string& path, const std::string& arg, std::chrono::milliseconds limit,
                                       std::function<void(fw::Result<void>)> done);

}  // namespace tivok
