// Capture: sample conversion and channel handling in the callbacks, the ring's overflow and pause
// protocol, configuration choice and its cache, and the device list, on the fake audio host.
#include <gtest/gtest.h>

#include "audio_toolkit/audio/capture_stream.h"
#include "audio_toolkit/audio/device.h"
#include "platform/fake_audio.h"
#include "test_support.h"

namespace tivok {
namespace {

using platform::audio::ConfigRange;
using platform::audio::FakeDevice;
using platform::audio::FakeHost;
using platform::audio::SampleFormat;

// Builds a callback state with no stream behind it. An index outside the channel count leaves
// use_selected false, which the callbacks treat as averaging; testing the optional first keeps an
// empty one from being dereferenced.
CaptureState state(uint16_t channels, size_t capacity, std::optional<uint16_t> selected = std::nullopt) {
  CaptureState s;
  s.ring = std::make_shared<SampleRing>(capacity);
  s.control = std::make_shared<CaptureControl>();
  s.channels = channels;
  s.use_selected = selected && *selected < channels;
  s.selected = selected.value_or(0);
  return s;
}

// Takes everything stored so far, so the next callback in a test starts from an empty ring and its
// expectations cover that block alone.
std::vector<float> drain(CaptureState& s) {
  std::vector<float> out;
  s.ring->read(out, s.ring->available());
  return out;
}

TEST(CaptureCallback, ConvertsEachFormatToFloat) {
  auto s = state(1, 16);
  // Unsigned bytes are centred on 128: 0 gives -128/128 = -1, and 255 gives 127/128 = 0.9921875,
  // just short of full scale.
  const uint8_t u8[] = {128, 0, 255};
  capture_callback_u8(s, u8, 3);
  EXPECT_EQ(drain(s), (std::vector<float>{0.0f, -1.0f, 0.9921875f}));
  const int8_t i8[] = {-128, 64};
  capture_callback_i8(s, i8, 2);
  EXPECT_EQ(drain(s), (std::vector<float>{-1.0f, 0.5f}));
  // The maximum, divided by 2^31, rounds to exactly 1.0f because a float has only 24 significant
  // bits. The minimum is written as a subtraction because 2147483648 does not fit an int literal.
  const int32_t i32[] = {2147483647, -2147483647 - 1};
  capture_callback_i32(s, i32, 2);
  EXPECT_EQ(drain(s), (std::vector<float>{1.0f, -1.0f}));
  const float f32[] = {1.5f, -0.25f};
  capture_callback_f32(s, f32, 2);
  EXPECT_EQ(drain(s), (std::vector<float>{1.5f, -0.25f}));  // no clamping
}

TEST(CaptureCallback, AveragesOrPicksChannels) {
  auto avg = state(2, 16);
  // Two interleaved stereo frames; the count passed to the callback is 4 samples, not 2 frames.
  // The first averages to (16384 - 16384) / 2 = 0. The second sums to 65534, which no longer fits
  // 16 bits, so the mean has to be formed in a wider type.
  const int16_t frames[] = {16384, -16384, 32767, 32767};
  capture_callback_i16(avg, frames, 4);
  EXPECT_EQ(drain(avg), (std::vector<float>{0.0f, 32767.0f / 32768.0f}));

  // The index is zero-based, so 1 picks the second sample of each frame: -16384 / 32768 = -0.5.
  auto pick = state(2, 16, 1);
  capture_callback_i16(pick, frames, 4);
  EXPECT_EQ(drain(pick), (std::vector<float>{-0.5f, 32767.0f / 32768.0f}));
}

TEST(CaptureCallback, FullRingDropsTheBlocksTail) {
  auto s = state(1, 100);
  std::vector<float> block(512);
  for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<float>(i);
  capture_callback_f32(s, block.data(), block.size());
  auto got = drain(s);
  ASSERT_EQ(got.size(), 100u);
  // Each sample equals its position, so a last value of 99 shows that the oldest 100 were kept and
  // not overwritten; the other 512 - 100 = 412 are counted as dropped.
  EXPECT_EQ(got.back(), 99.0f);
  EXPECT_EQ(s.control->dropped_samples.load(), 412u);
}

TEST(CaptureCallback, PauseProtocol) {
  auto s = state(1, 16);
  const float x[] = {0.5f};
  s.control->pause_requested = true;
  capture_callback_f32(s, x, 1);  // the block seeing the request is still stored, then acknowledged
  // Emptying the ring here matters: the later emptiness check would otherwise see this first
  // sample.
  EXPECT_EQ(drain(s).size(), 1u);
  EXPECT_TRUE(s.control->pause_acknowledged.load());
  capture_callback_f32(s, x, 1);  // both flags: nothing stored or counted
  EXPECT_TRUE(drain(s).empty());
  EXPECT_EQ(s.control->dropped_samples.load(), 0u);
}

TEST(SampleRingTest, WrapsAround) {
  // Four rounds of 3 pass 12 samples through 5 slots, so a block has to straddle the end of the
  // storage. put() writes at an offset from the write position, and publish() then makes the
  // samples readable.
  SampleRing ring(5);
  std::vector<float> out;
  for (int round = 0; round < 4; ++round) {
    for (size_t i = 0; i < 3; ++i) ring.put(i, static_cast<float>(round * 10 + i));
    ring.publish(3);
    out.clear();
    // Asking for more than is stored returns just the 3 available.
    ASSERT_EQ(ring.read(out, 10), 3u);
    EXPECT_EQ(out, (std::vector<float>{round * 10.0f, round * 10.0f + 1, round * 10.0f + 2}));
  }
  EXPECT_EQ(ring.free_slots(), 5u);
}

class FakeHostTest : public ::testing::Test {
 protected:
  // The host is global state, so it is installed before each test and removed afterwards; a fake
  // left in place would leak into later tests.
  void SetUp() override { platform::audio::set_host(host); }
  void TearDown() override { platform::audio::set_host(nullptr); }
  std::shared_ptr<FakeHost> host = std::make_shared<FakeHost>();
};

TEST_F(FakeHostTest, ListsCapturingDevicesWithDefaultMark) {
  FakeDevice mic{.name = "Mic"};
  FakeDevice speaker{.name = "Speaker", .capture = false, .playback = true};
  FakeDevice nameless{.name = "x", .name_fails = true};
  auto a = host->add_device(mic);
  host->add_device(speaker);
  auto b = host->add_device(mic);  // same name as the default: marked too
  host->add_device(nameless);
  host->set_default_input(a);
  auto list = list_input_devices();
  ASSERT_TRUE(list.ok());
  ASSERT_EQ(list->size(), 3u);
  EXPECT_EQ((*list)[0].index, "0");
  EXPECT_TRUE((*list)[0].is_default);
  // The mark belongs to the list entry; the flag inside the device handle stays false even for the
  // default.
  EXPECT_FALSE((*list)[0].device.is_default);
  // The playback-only speaker was added between the two microphones but takes no index, so the
  // numbering has no gap.
  EXPECT_EQ((*list)[1].index, "1");
  EXPECT_EQ((*list)[1].device.id, b);
  EXPECT_TRUE((*list)[1].is_default);
  EXPECT_EQ((*list)[2].name, "Unknown");
  EXPECT_FALSE((*list)[2].is_default);

  host->set_default_input(std::nullopt);
  list = list_input_devices();
  ASSERT_TRUE(list.ok());
  for (auto& d : *list) EXPECT_FALSE(d.is_default);
  auto outputs = list_output_devices();
  ASSERT_TRUE(outputs.ok());
  ASSERT_EQ(outputs->size(), 1u);
  EXPECT_EQ((*outputs)[0].name, "Speaker");
}

TEST_F(FakeHostTest, ChoosesTheBestRangeCoveringTheDefaultRate) {
  struct Case {
    std::vector<ConfigRange> ranges;
    bool ranges_fail;
    SampleFormat want;
    uint16_t want_channels;
  };
  // The default is 48000 Hz, 3 channels, I16. No range offers 3 channels, so a result of 3 proves
  // the fallback. In the third case F32 stops at 44100 and cannot cover 48000, so I32 wins. The
  // second shows the format outranking the channel count: U8 mono beats I8 with 4 channels.
  const Case cases[] = {
      {{{2, 8000, 96000, {}, SampleFormat::I32}, {2, 8000, 96000, {}, SampleFormat::I16}}, false, SampleFormat::I16, 2},
      {{{1, 8000, 96000, {}, SampleFormat::U8}, {4, 8000, 96000, {}, SampleFormat::I8}}, false, SampleFormat::U8, 1},
      {{{2, 8000, 44100, {}, SampleFormat::F32}, {1, 48000, 48000, {}, SampleFormat::I32}}, false, SampleFormat::I32, 1},
      {{{2, 8000, 16000, {}, SampleFormat::F32}}, false, SampleFormat::I16, 3},  // none covers: default
      {{}, true, SampleFormat::I16, 3},                                            // unreadable: default
  };
  for (const auto& c : cases) {
    FakeDevice d{.name = "Mic", .default_config = {3, 48000, {}, SampleFormat::I16}, .input_ranges = c.ranges,
                 .ranges_fail = c.ranges_fail};
    auto id = host->add_device(d);
    auto cfg = choose_input_config(InputDevice{id, false});
    ASSERT_TRUE(cfg.ok());
    EXPECT_EQ(cfg->sample_format, c.want);
    EXPECT_EQ(cfg->channels, c.want_channels);
    // The default rate is kept even where the range reaches 96000.
    EXPECT_EQ(cfg->sample_rate, 48000u);
  }
}

TEST_F(FakeHostTest, OpenCachesByNameAndRefusesUnsupportedFormats) {
  auto id = host->add_device(FakeDevice{.name = "Mic", .default_config = {2, 48000, {}, SampleFormat::I16}});
  InputConfigCache cache;
  auto failed = std::make_shared<std::atomic<bool>>(false);
  testing::LogCapture log;
  {
    // Zero-based channel 2 does not exist on a stereo device; the stream still opens, and the
    // warning names it as channel 3.
    auto s = open_input_stream({id, false}, cache, 2, std::make_shared<CaptureControl>(), failed);
    ASSERT_TRUE(s.ok()) << s.error();
    EXPECT_EQ(s->sample_rate, 48000u);
    EXPECT_EQ(s->ring->capacity(), 96000u);
  }
  EXPECT_TRUE(log.contains("Selected input channel 3 is out of range for a 2-channel device"));
  EXPECT_TRUE(log.contains("(cached=false)"));
  ASSERT_TRUE(cache.entry.has_value());
  EXPECT_EQ(cache.entry->device_name, "Mic");
  {
    auto s = open_input_stream({id, false}, cache, std::nullopt, std::make_shared<CaptureControl>(), failed);
    ASSERT_TRUE(s.ok());
  }
  EXPECT_TRUE(log.contains("(cached=true)"));

  // The cache still holds the entry for "Mic". Reusing it here would give I16 and open, so the I24
  // refusal also shows that the name is compared.
  auto wide = host->add_device(FakeDevice{.name = "Wide", .default_config = {1, 48000, {}, SampleFormat::I24}});
  auto r = open_input_stream({wide, false}, cache, std::nullopt, std::make_shared<CaptureControl>(), failed);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Unsupported sample format: I24");

  auto nameless = host->add_device(FakeDevice{.name = "n", .name_fails = true});
  // A fresh cache is needed, as the other one already has an entry. Without a readable name there
  // is no key to store under, yet the stream opens.
  InputConfigCache empty;
  ASSERT_TRUE(open_input_stream({nameless, false}, empty, std::nullopt, std::make_shared<CaptureControl>(), failed).ok());
  EXPECT_FALSE(empty.entry.has_value());

  auto broken = host->add_device(FakeDevice{.name = "B", .build_error = "device busy"});
  r = open_input_stream({broken, false}, empty, std::nullopt, std::make_shared<CaptureControl>(), failed);
  EXPECT_EQ(r.error(), "Failed to build input stream: device busy");
  auto noconfig = host->add_device(FakeDevice{.name = "C", .default_config_fails = true});
  r = open_input_stream({noconfig, false}, empty, std::nullopt, std::make_shared<CaptureControl>(), failed);
  // rfind with position 0 is a prefix test, leaving the host's own error text after it unchecked.
  EXPECT_EQ(r.error().rfind("Failed to fetch preferred config: ", 0), 0u);
}

TEST_F(FakeHostTest, ErrorCallbackMarksTheStreamFailed) {
  auto id = host->add_device(FakeDevice{.name = "Mic"});
  InputConfigCache cache;
  auto failed = std::make_shared<std::atomic<bool>>(false);
  // The stream stays in scope while the error is reported, and the flag is shared, so the test
  // sees what the callback sets.
  auto s = open_input_stream({id, false}, cache, std::nullopt, std::make_shared<CaptureControl>(), failed);
  ASSERT_TRUE(s.ok());
  host->report_stream_error(id, "overflow");
  EXPECT_TRUE(failed->load());
}

}  // namespace
}  // namespace tivok
