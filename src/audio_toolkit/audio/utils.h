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
// Every sample of an 8- or 16-bit integer PCM file in file order (channels interleaved), as
// floats: 16-bit values / 32768, 8-bit bytes as (byte - 128) / 128.
fw::Result<std::vector<float>> read_wav_file(const std::string& path);

// The 44-byte header of a 16-bit mono 16 kHz file with the given data length.
std::array<uint8_t, 44> wav_header(uint32_t data_bytes, uint32_t riff_size);
// A sample as stored: trunc(x * 32767), saturated, NaN as 0.
int16_t to_pcm16(float x);

}  // namespace tivok
