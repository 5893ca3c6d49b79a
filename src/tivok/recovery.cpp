#include "tivok/recovery.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <system_error>

#include "base/private_dirs.h"
#include "audio_toolkit/audio/utils.h"
#include "base/log.h"
#include "managers/history/history_manager.h"
#include "log_target.h"

namespace tivok::recovery {
namespace {

constexpr const char* kTarget = TIVOK_LOG_TARGET("tivok::recovery");
namespace fs = std::filesystem;

// Repairs the header in place; the duration in seconds, or an error that leaves the file as it is.
// `discard` is set when the journal provably holds nothing worth keeping.
fw::Result<float> repair_header(const fs::path& path, bool& discard) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return fw::err("cannot open {}: {}", path.string(), std::strerror(errno));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  const off_t end = ::lseek(fd, 0, SEEK_END);
  if (end < 0) return fw::err("cannot measure {}: {}", path.string(), std::strerror(errno));
  if (end < 45) {
    discard = true;
    return 0.0f;
  }
  char magic[4];
  if (::pread(fd, magic, 4, 0) != 4) return fw::err("cannot read {}: {}", path.string(), std::strerror(errno));
  if (std::memcmp(magic, "RIFF", 4) != 0) {
    discard = true;
    return 0.0f;
  }
  const uint64_t even = static_cast<uint64_t>(end) & ~uint64_t{1};
  if (even - 8 > UINT32_MAX) return fw::err("{} is too large for a WAV header", path.string());
  const auto header = wav_header(static_cast<uint32_t>(even - 44), static_cast<uint32_t>(even - 8));
  if (::pwrite(fd, header.data(), header.size(), 0) != static_cast<ssize_t>(header.size()))
    return fw::err("cannot write {}: {}", path.string(), std::strerror(errno));
  return static_cast<float>(even - 44) * 0.5f / 16000.0f;
}

// Puts the journal's audio under `to` and keeps the journal itself: it is removed only once the
// entry is stored, so a stop in between costs nothing (the next start sweeps the unnamed file and
// recovers the journal again). A second name of the same file costs no copy.
fw::Result<void> place_copy(const fs::path& from, const fs::path& to) {
  FW_TRY(fw::create_private_dirs(to.parent_path()));
  std::error_code ec;
  if (::link(from.c_str(), to.c_str()) != 0) {
    if (errno == EEXIST) return fw::err("{} exists already", to.string());
    fs::copy_file(from, to, fs::copy_options::none, ec);
    if (ec) {
      std::error_code ignored;
      fs::remove(to, ignored);
      return fw::err("{}", ec.message());
    }
  }
  (void)::chmod(to.c_str(), 0600);  // a journal of an earlier build may be readable by others
  return {};
}

// True when a recording is another name of the journal: a run stopped after the entry was stored
// and before the journal was removed.
bool already_recovered(const fs::path& journal, const fs::path& recordings) {
  struct stat j{};
  if (::stat(journal.c_str(), &j) != 0 || j.st_nlink < 2) return false;
  std::error_code ec;
  for (fs::directory_iterator it(recordings, ec), end; !ec && it != end; it.increment(ec)) {
    struct stat r{};
    if (::stat(it->path().c_str(), &r) == 0 && r.st_dev == j.st_dev && r.st_ino == j.st_ino) return true;
  }
  return false;
}

// The event's number: the length as a 32-bit float in its shortest decimal form.
nlohmann::json seconds_json(float seconds) { return std::stod(fmt::format("{}", seconds)); }

}  // namespace

fs::path inflight_path(const fs::path& data_dir) { return data_dir / "recovery" / "inflight.wav"; }

void clear_inflight(const fs::path& data_dir) {
  std::error_code ec;
  fs::remove(inflight_path(data_dir), ec);
}

void recover_interrupted_dictation(const fs::path& data_dir, HistoryManager& history, const Emit& emit) {
  const fs::path journal = inflight_path(data_dir);
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(journal, ec))) return;
  if (already_recovered(journal, history.recordings_dir())) {
    fs::remove(journal, ec);
    return;
  }
  bool discard = false;
  auto seconds = repair_header(journal, discard);
  if (!seconds) {
    // The only copy of the dictation: kept for the next start.
    fw::log::warn(kTarget, "Could not read the unfinished recording, keeping it: {}", seconds.error());
    return;
  }
  if (discard || *seconds < 1.0f) {
    fs::remove(journal, ec);
    return;
  }
  const auto epoch = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch()).count();
  const std::string name = fmt::format("recovered-{}.wav", epoch);
  const fs::path recording = history.recordings_dir() / name;
  if (auto r = place_copy(journal, recording); !r) {
    fw::log::warn(kTarget, "Could not move the recovered recording into place: {}", r.error());
    return;
  }
  if (auto r = history.save_transcription(name, "", false, std::nullopt, std::nullopt); !r) {
    fw::log::warn(kTarget, "Could not add the recovered recording to History: {}", r.error());
    // Without an entry nothing would ever reach the new file; the journal is tried again.
    fs::remove(recording, ec);
    return;
  }
  fs::remove(journal, ec);
  fw::log::info(kTarget, "Recovered an unfinished dictation ({:.1f}s) into History", *seconds);
  if (emit) emit("dictation-recovered", seconds_json(*seconds));
}

}  // namespace tivok::recovery
