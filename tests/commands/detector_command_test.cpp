// The detector back-end command on the fake audio host: switched first, stored only on success.
#include <gtest/gtest.h>

#include "../managers/audio/audio_fixture.h"
#include "commands/accelerators.h"

namespace tivok::testing {
namespace {

using nlohmann::json;

class DetectorCommandTest : public AudioFixture {
 protected:
  void SetUp() override {
    AudioFixture::SetUp();
    register_accelerator_commands(app);
    host->set_default_input(add_mic("Built-in"));
  }
  fw::Answer call(const std::string& backend) {
    return app.commands().call(app, "change_vad_backend_setting", json{{"backend", backend}});
  }
};

TEST_F(DetectorCommandTest, SwitchesTheRecorderBeforeStoringTheChoice) {
  auto o = options();
  o.recorder_env.resource_dir = TIVOK_SOURCE_DIR;  // holds the Silero model
  auto& m = make(o);
  ASSERT_EQ(settings().vad_backend, VadBackend::Earshot);

  // While recording: the stored detector answers at once, the other one is refused and not stored.
  ASSERT_TRUE(m.try_start_recording("transcribe", VadMode::Off).ok());
  EXPECT_TRUE(call("earshot").ok);
  auto refused = call("silero");
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.value(), "Failed to update VAD backend: Cannot change the VAD backend while recording");
  EXPECT_EQ(settings().vad_backend, VadBackend::Earshot);
  m.cancel_recording();

  auto switched = call("silero");
  ASSERT_TRUE(switched.ok) << switched.text;
  EXPECT_EQ(settings().vad_backend, VadBackend::Silero);
  EXPECT_TRUE(m.has_recorder());
}

TEST_F(DetectorCommandTest, ADetectorThatCannotBeBuiltIsNotStored) {
  make();  // resource folder without the Silero model
  auto failed = call("silero");
  ASSERT_FALSE(failed.ok);
  const std::string text = failed.value().get<std::string>();
  EXPECT_EQ(text.rfind("Failed to update VAD backend: Failed to create SileroVad: ", 0), 0u) << text;
  EXPECT_EQ(settings().vad_backend, VadBackend::Earshot);
}

}  // namespace
}  // namespace tivok::testing
