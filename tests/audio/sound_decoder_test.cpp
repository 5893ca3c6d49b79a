// The sound decoder's limits: only the listed containers are read, a file is read only when it is
// a regular one, and the decoded length stays under its bound whatever the container claims.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <future>
#include <iterator>

#include "audio_toolkit/audio/sound_decoder.h"
#include "test_support.h"

namespace tivok {
namespace {

using testing::run;

// The two sound files are made once for the whole suite. Tests only read them and write their own
// files under other names in the same folder. Needs ffmpeg on the path.
class SoundDecoderTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir = new std::filesystem::path(testing::temp_dir("decoder"));
    // Ten seconds of tone at 8 kHz.
    auto [rc, out] = run("ffmpeg -nostdin -loglevel error -y -f lavfi -i sine=frequency=440:sample_rate=8000:duration=10 "
                         "-c:a flac '" + (*dir / "tone.flac").string() + "' 2>&1");
    ASSERT_EQ(rc, 0) << out;
    // Converted from the FLAC, so both files hold the same tone and differ in container and coding
    // only.
    std::tie(rc, out) = run("ffmpeg -nostdin -loglevel error -y -i '" + (*dir / "tone.flac").string() + "' '" +
                            (*dir / "tone.wav").string() + "' 2>&1");
    ASSERT_EQ(rc, 0) << out;
  }
  static void TearDownTestSuite() {
    // The folder goes first, as its path is lost with the delete.
    std::filesystem::remove_all(*dir);
    delete dir;
  }
  static std::filesystem::path* dir;
};
std::filesystem::path* SoundDecoderTest::dir = nullptr;

TEST_F(SoundDecoderTest, OnlyTheListedContainersAreRead) {
  SoundDecodeOptions flac_only;
  flac_only.formats = "flac";
  auto flac = decode_sound_file(*dir / "tone.flac", 16000, 1, flac_only);
  ASSERT_TRUE(flac) << flac.error();
  // Ten seconds at 16 kHz are 160000 samples; the slack of 200 is 12.5 ms for resampling at the
  // edges.
  EXPECT_NEAR(static_cast<double>(flac->size()), 160000.0, 200.0);
  auto wav = decode_sound_file(*dir / "tone.wav", 16000, 1, flac_only);
  ASSERT_FALSE(wav.ok());
  // The same file decodes with default options, so the refusal above came from the format list.
  EXPECT_TRUE(decode_sound_file(*dir / "tone.wav", 16000, 1).ok());
}

TEST_F(SoundDecoderTest, TheBoundHoldsWhenTheContainerUnderstatesItsLength) {
  // The FLAC header says one second; the frames hold ten.
  std::ifstream in(*dir / "tone.flac", std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), {});
  ASSERT_EQ(bytes.substr(0, 4), "fLaC");
  const uint64_t total = 8000;  // 36 bits from the low half of byte 21
  // The upper half of byte 21 belongs to the sample size and is kept. 8000 is 0x1F40, so the low
  // half becomes 0 and bytes 22 to 25 become 00 00 1F 40: one second at 8 kHz.
  bytes[21] = static_cast<char>((bytes[21] & 0xF0) | ((total >> 32) & 0x0F));
  for (int i = 0; i < 4; ++i) bytes[22 + i] = static_cast<char>(total >> (24 - 8 * i));
  const auto lying = *dir / "lying.flac";
  std::ofstream(lying, std::ios::binary) << bytes;

  SoundDecodeOptions five;
  // The claimed one second is within this bound, so only counting while decoding can refuse the
  // file.
  five.max_secs = 5;
  auto refused = decode_sound_file(lying, 16000, 1, five);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "longer than 5 s");
  // The same bound refuses a file that states its length, before decoding any of it.
  int packets = 0;
  // Counts the calls and never cancels: the comma expression increments and then yields false.
  five.cancelled = [&] { return ++packets, false; };
  EXPECT_EQ(decode_sound_file(*dir / "tone.flac", 16000, 1, five).error(), "longer than 5 s");
  EXPECT_EQ(packets, 0);

  SoundDecodeOptions twenty;
  twenty.max_secs = 20;
  // The full ten seconds come out; the header's one second does not cut them short.
  auto whole = decode_sound_file(lying, 16000, 1, twenty);
  ASSERT_TRUE(whole) << whole.error();
  EXPECT_NEAR(static_cast<double>(whole->size()), 160000.0, 200.0);
}

// A 16-bit mono WAV of `samples` zero samples whose header declares `rate`.
std::string wav_declaring(uint32_t rate, uint32_t samples) {
  // Appends the low `n` bytes of `v`, lowest first: 1280 in 4 bytes gives 00 05 00 00.
  auto le = [](std::string* s, uint64_t v, int n) {
    for (int i = 0; i < n; ++i) s->push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  };
  std::string b = "RIFF";
  // The RIFF size leaves out the first 8 bytes of the file: 640 samples give 36 + 1280 = 1316.
  le(&b, 36 + 2 * samples, 4);
  b += "WAVEfmt ";
  // In order: chunk size, PCM, one channel, rate, bytes per second, bytes per frame, bits per
  // sample.
  le(&b, 16, 4), le(&b, 1, 2), le(&b, 1, 2), le(&b, rate, 4), le(&b, uint64_t(rate) * 2, 4), le(&b, 2, 2), le(&b, 16, 2);
  b += "data";
  le(&b, 2 * samples, 4);
  b.append(2 * size_t(samples), '\0');
  return b;
}

TEST_F(SoundDecoderTest, AbsurdDeclaredRatesAreRefusedBeforeAnyDecoding) {
  struct Case {
    uint32_t rate;
    bool refused;
  };
  // Rates on both sides of each limit: 768000 passes and 2000000 does not, 8000 passes and 1 does
  // not.
  for (const Case c : {Case{721000000, true}, Case{2000000, true}, Case{1, true}, Case{768000, false},
                       Case{8000, false}}) {
    const auto path = *dir / ("rate_" + std::to_string(c.rate) + ".wav");
    std::ofstream(path, std::ios::binary) << wav_declaring(c.rate, 640);
    int packets = 0;
    SoundDecodeOptions counting;
    counting.cancelled = [&] { return ++packets, false; };
    auto r = decode_sound_file(path, 16000, 1, counting);
    if (c.refused) {
      ASSERT_FALSE(r.ok()) << c.rate;
      EXPECT_NE(r.error().find("unsupported sample rate " + std::to_string(c.rate) + " Hz"), std::string::npos)
          << r.error();
      // The rate has to be judged from the header alone.
      EXPECT_EQ(packets, 0) << c.rate << " Hz: refused only after reading packets";
    } else {
      EXPECT_TRUE(r.ok()) << c.rate << ": " << r.error();
    }
  }
}

TEST_F(SoundDecoderTest, AFifoOrAFolderIsRefusedAtOnce) {
  const auto fifo = *dir / "pipe.wav";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Opening a FIFO that has no writer can block for good. On a thread of its own, that becomes a
  // failed test instead of a hang.
  auto answer = std::async(std::launch::async, [&] {
    auto r = decode_sound_file(fifo, 16000, 1);
    return r.ok() ? std::string("decoded") : r.error();
  });
  if (answer.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
    // Needed before leaving: the future from std::async waits for its task when destroyed.
    std::ofstream(fifo).close();  // lets the blocked open go
    FAIL() << "the decoder blocked on a FIFO";
  }
  EXPECT_EQ(answer.get(), fifo.string() + ": not a regular file");
  EXPECT_EQ(decode_sound_file(*dir, 16000, 1).error(), dir->string() + ": not a regular file");
}

}  // namespace
}  // namespace tivok
