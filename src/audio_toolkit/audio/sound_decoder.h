#pragma once
// Decodes a sound file (WAV, MP3, AAC, FLAC, Vorbis, ... recognised from its content, not its name)
// into interleaved 32-bit float samples at a given rate and channel count. Only the demuxers named
// in the options open a file, nothing the file names is ever opened, and the decoded length is
// bounded, so a hostile or huge file is refused instead of opening sockets or exhausting memory.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace tivok {

// Demuxer names (FFmpeg's, comma separated): the feedback sounds' containers.
inline constexpr const char* kSoundFormats = "wav,mp3,aac,flac,mov,ogg";

// The error texts that tell a stop from content the decoder cannot read.
inline constexpr std::string_view kDecodeCancelled = "cancelled";
inline constexpr std::string_view kDecodeTooLong = "longer than";

struct SoundDecodeOptions {
  const char* formats = kSoundFormats;
  // Longest sound accepted, in seconds of output; a longer one fails with "longer than {} s".
  double max_secs = 3 * 3600.0;
  // Asked between packets; true ends the decode with "cancelled".
  std::function<bool()> cancelled;
};

// Reads from `fd` (a regular file, read from its start; the caller keeps it open and closes it).
fw::Result<std::vector<float>> decode_sound_fd(int fd, uint32_t sample_rate, uint16_t channels,
                                               const SoundDecodeOptions& options = {});

// Opens `path` as a regular file (a FIFO, device or folder is refused at once) and decodes it.
fw::Result<std::vector<float>> decode_sound_file(const std::filesystem::path& path, uint32_t sample_rate,
                                                 uint16_t channels, const SoundDecodeOptions& options = {});

}  // namespace tivok
