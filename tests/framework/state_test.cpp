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

// A back end switched off at run time is removed, and a new one takes its place; whoever still
// holds the old one keeps it alive, and its destructor may reach the registry again.
TEST(State, ARemovedStateMakesRoomAndLivesOnWithItsHolders) {
  fw::StateRegistry reg;
  EXPECT_FALSE(reg.remove<tivok_test::AudioRecordingManager>());
  ASSERT_TRUE(reg.manage(std::make_shared<tivok_test::AudioRecordingManager>(tivok_test::AudioRecordingManager{1})));
  auto held = reg.try_get<tivok_test::AudioRecordingManager>();
  EXPECT_TRUE(reg.remove<tivok_test::AudioRecordingManager>());
  EXPECT_EQ(reg.try_get<tivok_test::AudioRecordingManager>(), nullptr);
  EXPECT_EQ(held->id, 1);
  EXPECT_TRUE(reg.manage(std::make_shared<tivok_test::AudioRecordingManager>(tivok_test::AudioRecordingManager{2})));
  EXPECT_EQ(reg.try_get<tivok_test::AudioRecordingManager>()->id, 2);

  struct LooksUpOnExit {
    fw::StateRegistry* reg;
    bool* saw_itself;
    ~LooksUpOnExit() { *saw_itself = reg->has<LooksUpOnExit>(); }
  };
  bool saw_itself = true;
  reg.manage(std::make_shared<LooksUpOnExit>(&reg, &saw_itself));
  EXPECT_TRUE(saw_itself);
  // Run under the registry's lock, the destructor's look-up would never return.
  EXPECT_TRUE(reg.remove<LooksUpOnExit>());
  EXPECT_FALSE(saw_itself) << "the destructor ran and found it gone";
}

}  // namespace
