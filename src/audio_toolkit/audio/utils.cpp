/*
 * Turns float samples into WAV bytes and WAV bytes back into float samples. Saving writes a header
 * with zero sizes, streams the samples after it, then seeks back to fill the sizes in. Reading
 * loads the whole file, walks its chunks and converts the data chunk; the walk yields offsets into
 * the byte buffer, so the conversion must get the same bytes. The scales differ, 32767 out and
 * 32768 in: 1.0 is stored as 32767 and comes back as about 0.99997.
 */
#include "audio_toolkit/audio/utils.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <filesystem>
#include <memory>
#include <optional>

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
// The top byte is widened before its shift because, as an int, a value of 0x80 or more would move
// into the sign bit.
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
  // This field counts what follows it, so a finished file passes data_bytes + 36: the 44 header
  // bytes less the first 8.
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
  // NaN fails both range tests below and would reach the integer cast, whose result is then
  // undefined.
  if (std::isnan(x)) return 0;
  double v = std::trunc(static_cast<double>(x) * 32767.0);
  if (v > 32767.0) return 32767;
  if (v < -32768.0) return -32768;
  return static_cast<int16_t>(v);
}

fw::Result<void> save_wav_file(const std::string& path, std::span<const float> samples) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return fw::err("Failed to create WAV file {}: {}", path, std::strerror(errno));
  (void)::fchmod(fd, 0600);  // private whatever the umask, also over an earlier file
  std::unique_ptr<FILE, FileCloser> f(::fdopen(fd, "wb"));
  // A failed fdopen leaves the descriptor to be closed by hand; after a successful one the stream
  // owns it and FileCloser closes both.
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
  // Both size fields are 32 bits wide and the larger holds data + 36, which sets the limit. Three
  // samples give data 6 and a RIFF size of 42.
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
  // Released first so that the deleter cannot close the stream again; a late write error may show
  // only in fclose's result, hence the check.
  FILE* raw = f.release();
  if (std::fclose(raw) != 0) return fw::err("Failed to flush WAV file {}: {}", path, std::strerror(errno));
  fw::log::debug(kTarget, "Saved WAV file: {}", path);
  return fw::ok();
}

fw::Result<WavInfo> parse_wav(std::span<const uint8_t> b) {
  if (b.size() < 12 || std::memcmp(b.data(), "RIFF", 4) != 0 || std::memcmp(b.data() + 8, "WAVE", 4) != 0)
    return fw::err("not a RIFF/WAVE file");
  std::optional<WavInfo> info;
  size_t pos = 12;
  // A chunk is a 4-byte id, a 4-byte length and a body. Requiring 8 bytes here keeps the
  // subtraction for avail from wrapping.
  while (pos + 8 <= b.size()) {
    const uint32_t len = get32(&b[pos + 4]);
    const uint8_t* body = &b[pos + 8];
    const size_t avail = b.size() - pos - 8;
    if (std::memcmp(&b[pos], "fmt ", 4) == 0) {
      if (info) return fw::err("more than one format chunk");
      if (len < 16 || avail < 16) return fw::err("format chunk too short");
      WavInfo f;
      f.format_tag = get16(body);
      f.channels = get16(body + 2);
      f.sample_rate = get32(body + 4);
      f.block_align = get16(body + 12);
      f.bits_per_sample = get16(body + 14);
      if (f.format_tag == 0xFFFE) {
        if (len < 40 || avail < 40) return fw::err("extensible format chunk too short");
        f.format_tag = get16(body + 24);  // the sub-format's leading code
      }
      if (f.format_tag != 1 && f.format_tag != 3) return fw::err("unsupported WAV sample format (tag {})", f.format_tag);
      info = f;
    } else if (std::memcmp(&b[pos], "data", 4) == 0) {
      if (!info) return fw::err("data before the format chunk");
      info->data_offset = pos + 8;
      // The scan below steps by the declared length, not this cut one, so after a truncated chunk
      // it starts at or past the end and finds nothing.
      info->data_bytes = std::min<size_t>(len, avail);  // cut short by the end of the file
      // A format chunk after the data would be a second one: look for it before answering.
      for (size_t next = pos + 8 + static_cast<size_t>(len) + (len & 1); next + 8 <= b.size();) {
        if (std::memcmp(&b[next], "fmt ", 4) == 0) return fw::err("more than one format chunk");
        const uint32_t l = get32(&b[next + 4]);
        next += 8 + static_cast<size_t>(l) + (l & 1);
      }
      return *info;
    }
    // Chunks start on even offsets, so an odd length has a pad byte: length 5 advances 8 + 5 + 1 =
    // 14.
    pos += 8 + static_cast<size_t>(len) + (len & 1);
  }
  return fw::err(info ? "no data chunk" : "no format chunk");
}

fw::Result<std::vector<float>> decode_wav_samples(std::span<const uint8_t> b, const WavInfo& info) {
  if (info.format_tag != 1) return fw::err("unsupported WAV sample format (only integer PCM)");
  const uint16_t bits = info.bits_per_sample;
  const size_t width = bits <= 8 ? 1 : 2;
  if (bits > 16 || bits == 0 || info.channels == 0 || info.block_align != info.channels * width)
    return fw::err("unsupported WAV sample size ({} bits)", bits);
  // Depths such as 12 bits get width 2 and pass the test above; they are refused here because the
  // conversion assumes full bytes.
  if ((width == 1 && bits != 8) || (width == 2 && bits != 16)) return fw::err("unsupported WAV bit depth ({} bits)", bits);
  if (info.data_offset + info.data_bytes > b.size()) return fw::err("data chunk outside the file");
  if (info.data_bytes % width != 0) return fw::err("WAV data ends in the middle of a sample");
  const uint8_t* body = b.data() + info.data_offset;
  std::vector<float> out(info.data_bytes / width);
  // 8-bit samples are unsigned around 128, so byte 255 gives 127 / 128. The cast to int16_t makes
  // 0x8000 count as -32768, giving -1.0 instead of +1.0.
  for (size_t i = 0; i < out.size(); ++i)
    out[i] = width == 1 ? (static_cast<int>(body[i]) - 128) / 128.0f
                        : static_cast<int16_t>(get16(body + 2 * i)) / 32768.0f;
  return out;
}

fw::Result<std::vector<uint8_t>> read_file_bytes(const std::string& path) {
  std::error_code ec;
  // Opening a folder for reading can succeed on POSIX systems and fail only at the first read, so
  // it is ruled out beforehand.
  if (std::filesystem::is_directory(path, ec)) return fw::err("{}", std::strerror(EISDIR));
  std::ifstream in(path, std::ios::binary);
  if (!in) return fw::err("{}", std::strerror(errno));
  std::vector<uint8_t> b((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return fw::err("{}", std::strerror(errno));
  return b;
}

fw::Result<std::vector<float>> read_wav_file(const std::string& path) {
  auto bytes = read_file_bytes(path);
  if (!bytes) return fw::err("Failed to open WAV file {}: {}", path, bytes.error());
  auto info = parse_wav(*bytes);
  if (!info) return fw::err("Not a usable WAV file {}: {}", path, info.error());
  auto samples = decode_wav_samples(*bytes, *info);
  if (!samples) return fw::err("Cannot read WAV file {}: {}", path, samples.error());
  return samples;
}

}  // namespace tivok
