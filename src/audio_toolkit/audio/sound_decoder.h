#pragma once
// Decodes a sound file (WAV, MP3, AAC, FLAC, Vorbis, ... recognised from its content, not its name)
// into interleaved 32-bit float samples at a given rate and channel count.
#include <cstdint>
#include <filesystem>
#include <vector>

#include "base/result.h"

namespace tivok {

fw::Result<std::vector<float>> decode_sound_file(const std::filesystem::path& path, uint32_t sample_rate,
                                                 uint16_t channels);

}  // namespace tivok
