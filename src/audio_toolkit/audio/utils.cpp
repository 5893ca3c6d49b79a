#include "audio_toolkit/audio/utils.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>

#include "base/log.h"
#include "log_target.h"

namespace tivok {
namespace {

constexpr const char* kTarget = TIVOK_LOG_TARGET("audio_toolkit::audio::utils");

void put16(uint8_t* p, uint16_t v) {
  p[0] = v & 0xff;
  p[1] = v >> 8;
}
void put32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = (v >> (8 * i)) & 0xff;
}
uint16_t get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
uint32_t get32(const uint8_t* p) { return p[0] | (p[1] << 8) | (p[2] << 16) | (uint32_t(p[3]) << 24); }

struct FileCloser {
  void operator()(FILE* f) const {
    if (f) std::fclose(f);
  }
};

}  // namespace

std::array<uint8_t, 44> wav_header(uint32_t data_bytes, uint32_t riff_size) {
  std::array<uint8_t, 44> h{};
  std::memcpy(&h[0], "RIFF", 4);
  put32(&h[4], riff_size);
  std::memcpy(&h[8], "WAVE", 4);
  std::memcpy(&h[12], "fmt ", 4);
  put32(&h[16], 16);
  put16(&h[20], 1);
  put16(&h[22], 1);
  put32(&h[24], 16000);
  put32(&h[28], 32000);
  put16(&h[32], 2);
  put16(&h[34], 16);
  std::memcpy(&h[36], "data", 4);
  put32(&h[40], data_bytes);
  return h;
}

int16_t to_pcm16(float x) {
  if (std::isnan(x)) return 0;
  double v = std::trunc(static_cast<double>(x) * 32767.0);
  if (v > 32767.0) return 32767;
  if (v < -32768.0) return -32768;
  return static_cast<int16_t>(v);
}

fw::Result<void> save_wav_file(const std::string& path, std::span<const float> samples) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return fw::err("Failed to create WAV file {}: {}", path, std::strerror(errno));
  std::unique_ptr<FILE, FileCloser> f(::fdopen(fd, "wb"));
  if (!f) {
    ::close(fd);
    return fw::err("Failed to create WAV file {}: {}", path, std::strerror(errno));
  }
  std::setvbuf(f.get(), nullptr, _IOFBF, 8192);
  auto header = wav_header(0, 0);
  if (std::fwrite(header.data(), 1, header.size(), f.get()) != header.size())
    return fw::err("Failed to write WAV file {}: {}", path, std::strerror(errno));
  for (float x : samples) {
    uint8_t b[2];
    put16(b, static_cast<uint16_t>(to_pcm16(x)));
    if (std::fwrite(b, 1, 2, f.get()) != 2) return fw::err("Failed to write WAV file {}: {}", path, std::strerror(errno));
  }
  const uint64_t data = 2ull * samples.size();
  if (data > 0xFFFFFFFFull - 36) return fw::err("Failed to finalise WAV file {}: too many samples", path);
  uint8_t sizes[4];
  put32(sizes, static_cast<uint32_t>(36 + data));
  if (std::fseek(f.get(), 4, SEEK_SET) != 0 || std::fwrite(sizes, 1, 4, f.get()) != 4)
    return fw::err("Failed to finalise WAV file {}: {}", path, std::strerror(errno));
  put32(sizes, static_cast<uint32_t>(data));
  if (std::fseek(f.get(), 40, SEEK_SET) != 0 || std::fwrite(sizes, 1, 4, f.get()) != 4)
    return fw::err("Failed to finalise WAV file {}: {}", path, std::strerror(errno));
  if (std::fflush(f.get()) != 0) return fw::err("Failed to flush WAV file {}: {}", path, std::strerror(errno));
  FILE* raw = f.release();
  if (std::fclose(raw) != 0) return fw::err("Failed to flush WAV file {}: {}", path, std::strerror(errno));
  fw::log::debug(kTarget, "Saved WAV file: {}", path);
  return fw::ok();
}

fw::Result<std::vector<float>> read_wav_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return fw::err("Failed to open WAV file {}", path);
  std::vector<uint8_t> b((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (b.size() < 12 || std::memcmp(b.data(), "RIFF", 4) != 0 || std::memcmp(b.data() + 8, "WAVE", 4) != 0)
    return fw::err("Not a WAV file: {}", path);
  bool have_fmt = false;
  uint16_t tag = 0, block_align = 0, bits = 0;
  size_t pos = 12;
  while (pos + 8 <= b.size()) {
    const uint32_t len = get32(&b[pos + 4]);
    const uint8_t* body = &b[pos + 8];
    const size_t avail = b.size() - pos - 8;
    if (std::memcmp(&b[pos], "fmt ", 4) == 0) {
      if (len < 16 || avail < 16) return fw::err("Invalid WAV format chunk in {}", path);
      tag = get16(body);
      block_align = get16(body + 12);
      bits = get16(body + 14);
      if (tag == 0xFFFE) {
        if (len < 40 || avail < 40) return fw::err("Invalid WAV format chunk in {}", path);
        tag = get16(body + 24);  // the sub-format's leading code
      }
      have_fmt = true;
    } else if (std::memcmp(&b[pos], "data", 4) == 0) {
      if (!have_fmt) return fw::err("WAV data before the format chunk in {}", path);
      if (tag != 1) return fw::err("Unsupported WAV sample format in {} (only integer PCM)", path);
      const uint16_t channels = block_align && bits ? static_cast<uint16_t>(block_align / ((bits + 7) / 8)) : 0;
      const size_t width = bits <= 8 ? 1 : 2;
      if (bits > 16 || bits == 0 || channels == 0 || block_align != channels * width)
        return fw::err("Unsupported WAV sample size in {} ({} bits)", path, bits);
      if ((width == 1 && bits != 8) || (width == 2 && bits != 16))
        return fw::err("Unsupported WAV bit depth in {} ({} bits)", path, bits);
      // Data cut short by the end of the file reads what is there, in whole samples.
      size_t bytes = std::min<size_t>(len, avail);
      if (bytes % width != 0) return fw::err("WAV data of {} ends in the middle of a sample", path);
      std::vector<float> out(bytes / width);
      for (size_t i = 0; i < out.size(); ++i) {
        if (width == 1) {
          out[i] = (static_cast<int>(body[i]) - 128) / 128.0f;
        } else {
          out[i] = static_cast<int16_t>(get16(body + 2 * i)) / 32768.0f;
        }
      }
      return out;
    }
    pos += 8 + static_cast<size_t>(len) + (len & 1);
  }
  return fw::err("No data chunk in WAV file {}", path);
}

}  // namespace tivok
