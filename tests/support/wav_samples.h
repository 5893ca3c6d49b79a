/*
 * Loads the whole file, walks its RIFF chunks to the first data chunk and decodes that; an
 * unreadable file gives an empty vector.
 */
#pragma once
// The samples of a 16-bit mono WAV file as the application reads them, scaled to [-1, 1).
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace tivok::test {

inline std::vector<float> wav_samples(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  const std::string b((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto u32 = [&](size_t at) {
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v |= uint32_t(uint8_t(b[at + size_t(i)])) << (8 * i);
    return v;
  };
  std::vector<float> out;
  // Chunks follow the 12-byte RIFF header, odd sizes padded: a 5-byte chunk advances 8 + 5 + 1 =
  // 14.
  for (size_t pos = 12; pos + 8 <= b.size(); pos += 8 + u32(pos + 4) + (u32(pos + 4) & 1)) {
    if (b.compare(pos, 4, "data") != 0) continue;
    // The second bound stops a data size larger than the file at the last whole sample.
    for (size_t i = pos + 8; i + 1 < pos + 8 + u32(pos + 4) && i + 1 < b.size(); i += 2)
      out.push_back(float(int16_t(uint16_t(uint8_t(b[i])) | uint16_t(uint8_t(b[i + 1])) << 8)) / 32768.0f);
    break;
  }
  return out;
}

}  // namespace tivok::test
