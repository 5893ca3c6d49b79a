#pragma once
// Files and folders the application writes, each with the mode it names whatever the umask: the
// mode is set on the open file and on each folder made, never left to the umask. Links are never
// followed at the last name, and only a regular file of ours is written.
#include <sys/types.h>

#include <filesystem>
#include <string_view>

#include "base/result.h"

namespace fw {

// Creates `dir` and its missing parents with `mode` (0700 or 0755). An existing `dir` that others
// may write to is narrowed to `mode`; other existing folders are left as they are.
Result<void> create_dirs(const std::filesystem::path& dir, mode_t mode);

// Opens `path` for writing: created with `mode` when missing, `append` keeps what it holds,
// otherwise it is emptied. Refuses a link (with "is a link"), anything but a regular file, and a
// file of another user. The file ends with exactly `mode`. Answers the descriptor (close-on-exec).
Result<int> open_for_write(const std::filesystem::path& path, bool append, mode_t mode);

// Replaces `path` with `content` through a new temporary file beside it (never one that was there
// before) and a rename, so a reader sees the old file or the new one. The file gets `mode`.
Result<void> write_file_atomically(const std::filesystem::path& path, std::string_view content, mode_t mode);

}  // namespace fw
