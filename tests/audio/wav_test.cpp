// WAV files: our writer against sox and libsndfile, and our reader on files sox writes.
#include <gtest/gtest.h>
#include <sndfile.h>

#include <cmath>
#include <fstream>
#include <iterator>

#include "audio_toolkit/audio/utils.h"
#include "test_support.h"

namespace tivok {
namespace {

using testing::run;

// Has sox write headerless signed 16-bit little-endian data beside the file, so the tests compare
// against a decoder other than ours. The bytes are copied straight into int16_t, which fits a
// little-endian host. A failed sox run is an EXPECT, since ASSERT cannot be used in a function
// that returns a value.
std::vector<int16_t> sox_raw16(const std::string& path) {
  auto raw = path + ".raw";
  auto [rc, out] = run("sox '" + path + "' -t raw -e signed-integer -b 16 -L '" + raw + "' 2>&1");
  EXPECT_EQ(rc, 0) << out;
  std::ifstream in(raw, std::ios::binary);
  std::vector<char> b((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<int16_t> v(b.size() / 2);
  std::memcpy(v.data(), b.data(), v.size() * 2);
  return v;
}

std::vector<uint8_t> file_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class WavTest : public ::testing::Test {
 protected:
  std::filesystem::path dir = testing::temp_dir("wav");
  std::string path(const std::string& name) { return (dir / name).string(); }
};

TEST_F(WavTest, WrittenSamplesAreTruncatedSaturatedAndReadBackBySoxAndLibsndfile) {
  const std::vector<float> in = {0.0f, 0.5f, -0.5f, 1.0f, -1.0f, 1.5f, -1.5f, 0.99999f, -0.00002f, NAN, 0.123456f};
  // These fit scaling by 32767, cutting towards zero, then clamping: 0.5 gives 16383.5 and so
  // 16383, 0.99999 gives 32766.67 and so 32766, and 1.5 gives 49150.5, held at 32767. Of these
  // inputs only -1.5 reaches -32768, because -1.0 gives -32767. NAN becomes 0.
  const std::vector<int16_t> want = {0, 16383, -16383, 32767, -32767, 32767, -32768, 32766, 0, 0, 4045};
  ASSERT_TRUE(save_wav_file(path("a.wav"), in).ok());

  auto bytes = file_bytes(path("a.wav"));
  // Eleven samples of two bytes after a 44-byte header make 66 bytes. The size is asserted first
  // because u32 indexes bytes without a check.
  ASSERT_EQ(bytes.size(), 44 + 2 * in.size());
  auto u32 = [&](size_t o) { return bytes[o] | (bytes[o + 1] << 8) | (bytes[o + 2] << 16) | (bytes[o + 3] << 24); };
  // The RIFF size leaves out its own id and size field, eight bytes, so it is 66 - 8 = 58; the
  // data size at offset 40 is 22.
  EXPECT_EQ(u32(4), 36 + 2 * in.size());
  EXPECT_EQ(u32(40), 2 * in.size());

  EXPECT_EQ(sox_raw16(path("a.wav")), want);
  auto [rc, info] = run("soxi '" + path("a.wav") + "'");
  EXPECT_NE(info.find("16000"), std::string::npos);
  EXPECT_NE(info.find("Channels       : 1"), std::string::npos) << info;

  SF_INFO sf{};
  SNDFILE* f = sf_open(path("a.wav").c_str(), SFM_READ, &sf);
  ASSERT_NE(f, nullptr) << sf_strerror(nullptr);
  EXPECT_EQ(sf.samplerate, 16000);
  EXPECT_EQ(sf.channels, 1);
  EXPECT_EQ(sf.format, SF_FORMAT_WAV | SF_FORMAT_PCM_16);
  // Four spare slots let extra samples show: the buffer is cut to the count libsndfile returns, so
  // a file with too many would give a vector longer than want.
  std::vector<int16_t> got(in.size() + 4);
  got.resize(sf_read_short(f, got.data(), static_cast<sf_count_t>(got.size())));
  sf_close(f);
  EXPECT_EQ(got, want);

  // Our reader maps 16-bit values into -1..1 by 32768.
  auto back = read_wav_file(path("a.wav"));
  ASSERT_TRUE(back.ok()) << back.error();
  ASSERT_EQ(back->size(), want.size());
  // Writing scales by 32767 and reading by 32768, so a round trip is not exact: 1.0 comes back as
  // 32767 / 32768, about 0.99997.
  for (size_t i = 0; i < want.size(); ++i) EXPECT_FLOAT_EQ((*back)[i], want[i] / 32768.0f);
}

TEST_F(WavTest, EmptyRunGivesBareHeaderThatSoxAccepts) {
  ASSERT_TRUE(save_wav_file(path("e.wav"), {}).ok());
  auto bytes = file_bytes(path("e.wav"));
  ASSERT_EQ(bytes.size(), 44u);
  EXPECT_EQ(bytes[4], 36);
  EXPECT_EQ(bytes[40], 0);
  EXPECT_TRUE(sox_raw16(path("e.wav")).empty());
  auto back = read_wav_file(path("e.wav"));
  ASSERT_TRUE(back.ok());
  EXPECT_TRUE(back->empty());
}

TEST_F(WavTest, ReadsWhatSoxWrites) {
  // 16-bit and unsigned 8-bit mono, and 16-bit stereo (channels come interleaved).
  struct Case {
    const char* name;
    const char* args;
    double scale;
  };
  for (const Case& c : {Case{"s16.wav", "-b 16 -c 1", 32768.0}, Case{"u8.wav", "-b 8 -e unsigned-integer -c 1", 128.0},
                        Case{"st.wav", "-b 16 -c 2", 32768.0}}) {
    SCOPED_TRACE(c.name);
    // 0.05 s at 16000 Hz is 800 frames, so the stereo case holds 1600 values. The gain of -3 dB
    // brings a full-scale sine down to a peak near 0.71, which the bounds after the loop rely on.
    auto [rc, out] = run(fmt::format("sox -n -r 16000 {} '{}' synth 0.05 sine 440 gain -3 2>&1", c.args, path(c.name)));
    ASSERT_EQ(rc, 0) << out;
    auto got = read_wav_file(path(c.name));
    ASSERT_TRUE(got.ok()) << got.error();
    auto want = sox_raw16(path(c.name));  // sox widens 8-bit to (byte - 128) << 8
    ASSERT_EQ(got->size(), want.size());
    float peak = 0;
    for (size_t i = 0; i < want.size(); ++i) {
      // A byte of 200 reaches want as 72 << 8 = 18432; shifting back gives 72, and 72 / 128 is
      // 0.5625.
      double expect = c.scale == 128.0 ? (want[i] >> 8) / 128.0 : want[i] / 32768.0;
      ASSERT_NEAR((*got)[i], expect, 1e-7) << i;
      peak = std::max(peak, std::fabs((*got)[i]));
    }
    EXPECT_GT(peak, 0.6f);
    EXPECT_LE(peak, 1.0f);
  }
}

TEST_F(WavTest, RefusesFloatWideAndBrokenFiles) {
  // The sox exit codes are asserted because a file that was not written would be refused too, and
  // the test would then pass for the wrong reason.
  ASSERT_EQ(run("sox -n -r 16000 -e floating-point -b 32 -c 1 '" + path("f.wav") + "' synth 0.01 sine 440").first, 0);
  ASSERT_EQ(run("sox -n -r 16000 -b 24 -c 1 '" + path("w.wav") + "' synth 0.01 sine 440").first, 0);
  EXPECT_FALSE(read_wav_file(path("f.wav")).ok());
  EXPECT_FALSE(read_wav_file(path("w.wav")).ok());
  EXPECT_FALSE(read_wav_file(path("missing.wav")).ok());
  // A 16-bit file whose data ends in the middle of a sample.
  ASSERT_TRUE(save_wav_file(path("odd.wav"), std::vector<float>{0.1f, 0.2f}).ok());
  // Two samples take four data bytes; three are left, while the header still states four.
  std::filesystem::resize_file(path("odd.wav"), 44 + 3);
  EXPECT_FALSE(read_wav_file(path("odd.wav")).ok());
  std::ofstream(path("text.wav")) << "not a wav file at all";
  EXPECT_FALSE(read_wav_file(path("text.wav")).ok());
}

TEST_F(WavTest, UnwritablePathFails) {
  auto r = save_wav_file((dir / "no" / "such" / "dir.wav").string(), std::vector<float>{0.1f});
  EXPECT_FALSE(r.ok());
}

// One parse serves the format check and the reading: a second format chunk, before or after the
// data, could otherwise let the check see one format while the samples are read as another.
TEST_F(WavTest, TwoFormatChunksAreRefusedByTheOneParse) {
  // Builds id, little-endian size and body. The bodies used here have even lengths, so no RIFF
  // padding byte is needed.
  auto chunk = [](const char* id, const std::vector<uint8_t>& body) {
    std::vector<uint8_t> c(id, id + 4);
    for (int i = 0; i < 4; ++i) c.push_back(static_cast<uint8_t>(body.size() >> (8 * i)));
    c.insert(c.end(), body.begin(), body.end());
    return c;
  };
  auto fmt_body = [](uint16_t channels, uint32_t rate, uint16_t bits) {
    // Both formats below come to two bytes a frame, 1 * 16 / 8 and 2 * 8 / 8, so the frame size
    // alone would not tell them apart.
    const uint16_t align = static_cast<uint16_t>(channels * bits / 8);
    const uint32_t bps = rate * align;
    return std::vector<uint8_t>{1, 0, uint8_t(channels), 0, uint8_t(rate), uint8_t(rate >> 8), uint8_t(rate >> 16), 0,
                                uint8_t(bps), uint8_t(bps >> 8), uint8_t(bps >> 16), 0, uint8_t(align), 0, uint8_t(bits), 0};
  };
  const auto mono16 = chunk("fmt ", fmt_body(1, 16000, 16));
  const auto stereo8 = chunk("fmt ", fmt_body(2, 8000, 8));
  // Read as 16-bit mono the 64 bytes are 32 samples of 0x4040, about 0.502; read as unsigned 8-bit
  // they would be 64 values of -0.5, so the final checks show which format was used.
  const auto data = chunk("data", std::vector<uint8_t>(64, 0x40));
  auto file = [&](std::vector<std::vector<uint8_t>> parts) {
    std::vector<uint8_t> body{'W', 'A', 'V', 'E'};
    for (const auto& p : parts) body.insert(body.end(), p.begin(), p.end());
    return chunk("RIFF", body);
  };
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    bool ok;
  };
  const std::vector<Case> cases{{"one format", file({mono16, data}), true},
                                {"second format before the data", file({mono16, stereo8, data}), false},
                                {"second format after the data", file({mono16, data, stereo8}), false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto info = parse_wav(c.bytes);
    ASSERT_EQ(info.ok(), c.ok) << (info.ok() ? "" : info.error());
    std::ofstream(path("two.wav"), std::ios::binary)
        .write(reinterpret_cast<const char*>(c.bytes.data()), static_cast<std::streamsize>(c.bytes.size()));
    auto read = read_wav_file(path("two.wav"));
    ASSERT_EQ(read.ok(), c.ok);
    if (!c.ok) {
      EXPECT_EQ(info.error(), "more than one format chunk");
      continue;
    }
    EXPECT_EQ(info->channels, 1);
    EXPECT_EQ(info->sample_rate, 16000u);
    EXPECT_EQ(read->size(), 32u);
    EXPECT_FLOAT_EQ((*read)[0], 0x4040 / 32768.0f);
  }
}

}  // namespace
}  // namespace tivok
