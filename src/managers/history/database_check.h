#pragma once
// The history database at start: what is at its path, whether the file is sound, and bringing it
// to the latest schema; a file that cannot be used is moved aside with its companions.
#include <cstdint>
#include <filesystem>
#include <string>

#include "base/result.h"

namespace tivok::history {

struct DatabaseCheck {
  enum class Outcome {
    Ready,    // at the latest schema, for reading and writing
    Damaged,  // not a usable database: `reason` says why
    Newer,    // a schema above the latest (`version`): left exactly as it is
  };
  Outcome outcome = Outcome::Ready;
  std::string reason;
  int64_t version = 0;
};

// Looks at the path without opening anything but a regular file (a folder, a FIFO, a link that
// leads nowhere are damage), creates a missing file with mode 0600 and narrows an existing one and
// its companions to 0600, runs the quick integrity check, takes over the earlier migration
// tracking and applies the pending schema steps. An error is a failure that says nothing about the
// file (busy, out of space, no permission).
fw::Result<DatabaseCheck> check_database(const std::filesystem::path& path);

// Result codes that describe the file's content rather than the moment (damaged pages, not a
// database, a short read).
bool is_damage(int code);

// Renames `path` to "<path>.corrupt-<unix time>" (with "-<n>" when that is taken) and its "-wal",
// "-shm" and "-journal" files to the same name with their suffix; the new name of `path`.
fw::Result<std::filesystem::path> move_aside(const std::filesystem::path& path);

}  // namespace tivok::history
