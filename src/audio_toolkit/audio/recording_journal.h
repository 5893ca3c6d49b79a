#pragma once
// The crash-recovery journal: a 16-bit mono 16 kHz WAV file whose header keeps the sizes 36 and 0;
// a reader takes the data length from the file length.
#include <cstdio>
#include <filesystem>
#include <span>

#include "base/result.h"

namespace tivok {

class RecordingJournal {
 public:
  static constexpr size_t kFlushEvery = 8000;
  static fw::Result<RecordingJournal> open(const std::filesystem::path& path);
  RecordingJournal(RecordingJournal&& o) noexcept : f_(o.f_), since_flush_(o.since_flush_) { o.f_ = nullptr; }
  RecordingJournal& operator=(RecordingJournal&& o) noexcept;
  ~RecordingJournal() { close(); }

  // Clamped to [-1, 1], times 32767, truncated; write errors are ignored.
  void write_samples(std::span<const float> samples);
  void close();

 private:
  explicit RecordingJournal(FILE* f) : f_(f) {}
  FILE* f_ = nullptr;
  size_t since_flush_ = 0;
};

}  // namespace tivok
