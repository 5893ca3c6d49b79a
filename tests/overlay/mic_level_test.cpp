// The microphone levels reach the overlay at most every 33 ms, only while it is enabled, with
// non-finite values as null.
#include <gtest/gtest.h>

#include "overlay/mic_level.h"

namespace tivok {
namespace {

struct Sent {
  std::string window, event, payload;
};

TEST(MicLevel, LevelsEveryTenMillisecondsGoOutEveryFourthList) {
  uint64_t now = 1'700'000'000'000;
  bool enabled = true;
  std::vector<Sent> sent;
  std::vector<uint64_t> times;
  MicLevelEmitter emitter(
      [&](const std::string& w, const std::string& e, const nlohmann::json& p) {
        sent.push_back({w, e, p.dump()});
        times.push_back(now);
      },
      [&] { return enabled; }, [&] { return now; });
  for (int i = 0; i < 40; ++i, now += 10) emitter.emit_mic_level({0.5f});
  ASSERT_EQ(sent.size(), 10u);
  for (size_t i = 1; i < times.size(); ++i) EXPECT_EQ(times[i] - times[i - 1], 40u);
  EXPECT_EQ(sent[0].window, "recording_overlay");
  EXPECT_EQ(sent[0].event, "mic-level");

  // A clock that went back sends nothing until 33 ms after the last event have passed.
  sent.clear();
  now -= 1000;
  emitter.emit_mic_level({0.1f});
  EXPECT_TRUE(sent.empty());

  enabled = false;
  now += 10'000;
  emitter.emit_mic_level({0.1f});
  EXPECT_TRUE(sent.empty()) << "overlay off";
}

TEST(MicLevel, PayloadIsTheShortestFloatTextWithNullForNonFinite) {
  EXPECT_EQ(mic_levels_json({}).dump(), "[]");
  EXPECT_EQ(mic_levels_json({0.1f, 1.0f, 0.0f, 0.333333343f}).dump(), "[0.1,1.0,0.0,0.33333334]");
  EXPECT_EQ(mic_levels_json({std::numeric_limits<float>::infinity(), std::nanf(""), 0.25f}).dump(),
            "[null,null,0.25]");
}

}  // namespace
}  // namespace tivok
