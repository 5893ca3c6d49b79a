/*
 * Appends a running recording to a WAV file through a buffered FILE, which is flushed at intervals
 * so that samples written so far reach the system even if the process dies later. The object owns
 * the FILE: a move empties its source, and close() does nothing the second time.
 */
#include "audio_toolkit/audio/recording_journal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <system_error>

#include "base/private_dirs.h"
#include "audio_toolkit/audio/utils.h"

namespace tivok {

fw::Result<RecordingJournal> RecordingJournal::open(const std::filesystem::path& path) {
  if (path.has_parent_path()) FW_TRY(fw::create_private_dirs(path.parent_path()));
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return fw::err("{}: {}", path.string(), std::strerror(errno));
  (void)::fchmod(fd, 0600);  // private whatever the umask, also over an earlier file
  FILE* f = ::fdopen(fd, "wb");
  if (!f) {
    ::close(fd);
    return fw::err("{}: {}", path.string(), std::strerror(errno));
  }
  std::setvbuf(f, nullptr, _IOFBF, 8192);
  auto header = wav_header(0, 36);
  if (std::fwrite(header.data(), 1, header.size(), f) != header.size()) {
    std::fclose(f);
    return fw::err("{}: cannot write the header", path.string());
  }
  return RecordingJournal(f);
}

RecordingJournal& RecordingJournal::operator=(RecordingJournal&& o) noexcept {
  if (this != &o) {
    // Its own file is closed before the other's is taken over; the self-check keeps that from
    // closing the file being moved.
    close();
    f_ = o.f_;
    since_flush_ = o.since_flush_;
    o.f_ = nullptr;
  }
  return *this;
}

void RecordingJournal::write_samples(std::span<const float> samples) {
  if (!f_) return;
  for (float x : samples) {
    // clamp passes NaN through, and converting NaN to an integer is undefined, so it becomes
    // silence.
    float c = std::isnan(x) ? 0.0f : std::clamp(x, -1.0f, 1.0f);
    auto v = static_cast<int16_t>(c * 32767.0f);
    // Low byte first, as WAV requires: 0.5 gives 16383, written as ff 3f.
    unsigned char b[2] = {static_cast<unsigned char>(v & 0xff), static_cast<unsigned char>((v >> 8) & 0xff)};
    std::fwrite(b, 1, 2, f_);
  }
  since_flush_ += samples.size();
  if (since_flush_ >= kFlushEvery) {
    std::fflush(f_);
    since_flush_ = 0;
  }
}

void RecordingJournal::close() {
  if (!f_) return;
  std::fflush(f_);
  std::fclose(f_);
  f_ = nullptr;
}

}  // namespace tivok
