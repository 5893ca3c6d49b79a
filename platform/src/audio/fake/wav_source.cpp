#include <cstring>
#include <fstream>
#include <iterator>

#include "platform/fake_audio.h"

namespace platform::audio {
namespace {
uint32_t u32(const unsigned char* p) { return p[0] | (p[1] << 8) | (p[2] << 16) | (uint32_t(p[3]) << 24); }
uint16_t u16(const unsigned char* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
}  // namespace

fw::Result<WavSource> load_wav_source(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return fw::err("cannot open {}", path);
  std::vector<unsigned char> b((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (b.size() < 12 || std::memcmp(b.data(), "RIFF", 4) != 0 || std::memcmp(b.data() + 8, "WAVE", 4) != 0)
    return fw::err("{} is not a WAV file", path);
  uint16_t tag = 0, bits = 0;
  WavSource out;
  size_t pos = 12;
  while (pos + 8 <= b.size()) {
    uint32_t len = u32(&b[pos + 4]);
    const unsigned char* body = &b[pos + 8];
    size_t avail = std::min<size_t>(len, b.size() - pos - 8);
    if (std::memcmp(&b[pos], "fmt ", 4) == 0 && avail >= 16) {
      tag = u16(body);
      out.channels = u16(body + 2);
      out.sample_rate = u32(body + 4);
      bits = u16(body + 14);
      if (tag == 0xFFFE && avail >= 26) tag = u16(body + 24);
    } else if (std::memcmp(&b[pos], "data", 4) == 0) {
      if (bits == 0) return fw::err("{}: data before format", path);
      size_t bytes = bits / 8;
      for (size_t i = 0; i + bytes <= avail; i += bytes) {
        const unsigned char* s = body + i;
        float v = 0;
        if (tag == 3 && bits == 32) {
          std::memcpy(&v, s, 4);
        } else if (tag == 1 && bits == 8) {
          v = (static_cast<int>(s[0]) - 128) / 128.0f;
        } else if (tag == 1 && bits == 16) {
          v = static_cast<int16_t>(u16(s)) / 32768.0f;
        } else if (tag == 1 && bits == 32) {
          v = static_cast<float>(static_cast<int32_t>(u32(s)) / 2147483648.0);
        } else {
          return fw::err("{}: unsupported sample format (tag {}, {} bits)", path, tag, bits);
        }
        out.samples.push_back(v);
      }
      return out;
    }
    pos += 8 + len + (len & 1);
  }
  return fw::err("{}: no data chunk", path);
}

}  // namespace platform::audio
