#include "tivok/recovery.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <system_error>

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

fw::Result<void> move_into(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  fs::create_directories(to.parent_path(), ec);
  if (ec) return fw::err("{}", ec.message());
  fs::rename(from, to, ec);
  if (!ec) return {};
  fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec);
  if (ec) return fw::err("{}", ec.message());
  fs::remove(from, ec);
  if (ec) return fw::err("{}", ec.message());
  return {};
}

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
  if (auto r = move_into(journal, history.recordings_dir() / name); !r) {
    fw::log::warn(kTarget, "Could not move the recovered recording into place: {}", r.error());
    return;
  }
  if (auto r = history.save_transcription(name, "", false, std::nullopt, std::nullopt); !r) {
    fw::log::warn(kTarget, "Could not add the recovered recording to History: {}", r.error());
    return;
  }
  fw::log::info(kTarget, "Recovered an unfinished dictation ({:.1f}s) into History", *seconds);
  if (emit) emit("dictation-recovered", *seconds);
}

}  // namespace tivok::recovery
