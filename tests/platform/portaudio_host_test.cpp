// The PortAudio host on a machine that may have no sound card: it answers, with devices or errors.
#include <gtest/gtest.h>

#include "platform/audio_device.h"

namespace {

TEST(PortAudioHost, ListsDevicesAndTheirConfigurations) {
  auto host = platform::audio::make_portaudio_host();
  auto devices = host->devices();
  ASSERT_TRUE(devices.ok()) << devices.error();
  for (auto id : *devices) {
    EXPECT_TRUE(host->device_name(id).ok());
    auto ranges = host->supported_input_configs(id);
    ASSERT_TRUE(ranges.ok());
    if (!ranges->empty()) {
      auto def = host->default_input_config(id);
      ASSERT_TRUE(def.ok());
      EXPECT_GT(def->sample_rate, 0u);
      EXPECT_GE((*ranges)[0].channels, 1);
    }
  }
  EXPECT_FALSE(host->device_name(100000).ok());
  auto def = host->default_input_device();
  if (def.ok()) EXPECT_TRUE(host->device_name(*def).ok());
}

}  // namespace
