#include "fw/state.h"

#include <gtest/gtest.h>

namespace tivok_test {
struct AudioRecordingManager {
  int id;
};
}  // namespace tivok_test

namespace {

TEST(State, OneInstancePerTypeAndTheFirstStays) {
  fw::StateRegistry reg;
  EXPECT_EQ(reg.try_get<tivok_test::AudioRecordingManager>(), nullptr);
  EXPECT_TRUE(reg.manage(std::make_shared<tivok_test::AudioRecordingManager>(tivok_test::AudioRecordingManager{1})));
  EXPECT_FALSE(reg.manage(std::make_shared<tivok_test::AudioRecordingManager>(tivok_test::AudioRecordingManager{2})));
  EXPECT_EQ(reg.try_get<tivok_test::AudioRecordingManager>()->id, 1);
  EXPECT_EQ(fw::type_name<tivok_test::AudioRecordingManager>(), "AudioRecordingManager");
}

}  // namespace
