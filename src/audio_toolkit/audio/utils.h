#pragma once
// WAV files of the shared audio unit (16-bit integer PCM, mono, 16 kHz).
#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "base/result.h"

namespace tivok {

// Writes the samples as 16-bit mono 16 kHz PCM (each x as trunc(x * 32767), saturated).
fw::Result<void> save_wav_file(const std::string& path, std::span<const float> samples);
// What one pass over a WAV file's chunks found: the format chunk and where the data chunk's
// samples lie. A file with a second format chunk is refused, so no reader can take another one.
struct WavInfo {
  uint16_t format_tag = 0;  // 1 integer PCM, 3 float (an extensible chunk gives its sub-format's)
  uint16_t channels = 0;
  uint32_t sample_rate = 0;
  uint16_t block_align = 0;
  uint16_t bits_per_sample = 0;
  size_t data_offset = 0;
  size_t data_bytes = 0;  // cut to what the file holds
  bool is_float() const { return format_tag == 3; }
};
fw::Result<WavInfo> parse_wav(std::span<const uint8_t> bytes);
// The samples of an 8- or 16-bit integer PCM file as read_wav_file gives them, from its parse.
fw::Result<std::vector<float>> decode_wav_samples(std::span<const uint8_t> bytes, const WavInfo& info);
// The whole file; the error is the system's text.
fw::Result<std::vector<uint8_t>> read_file_bytes(const std::string& path);

// Every sample of an 8- or 16-bit integer PCM file in file order (channels interleaved), as
// floats: 16-bit values / 32768, 8-bit bytes as (byte - 128) / 128.
fw::Result<std::vector<float>> read_wav_file(const std::string& path);

// The 44-byte header of a 16-bit mono 16 kHz file with the given data length.
std::array<uint8_t, 44> wav_header(uint32_t data_bytes, uint32_t riff_size);
// A sample as stored: trunc(x * 32767), saturated, NaN as 0.
int16_t to_pcm16(float x);

}  // namespace tivok
