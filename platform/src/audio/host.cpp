#include <cstdlib>
#include <mutex>

#include "platform/audio_device.h"
#include "platform/fake_audio.h"

namespace platform::audio {
namespace {
std::mutex g_mu;
std::shared_ptr<Host> g_host;
}  // namespace

Host& host() {
  std::lock_guard lock(g_mu);
  if (!g_host) {
    const char* fake = std::getenv("TIVOK_FAKE_AUDIO");
    if (fake && *fake) {
      auto host = std::make_shared<FakeHost>();
      // A WAV file named here is what the default microphone hears, then silence.
      if (auto wav = load_wav_source(fake); wav.ok()) {
        FakeDevice mic{.name = "Fake microphone"};
        mic.default_config = {wav->channels, wav->sample_rate, {}, SampleFormat::F32};
        mic.source = std::move(wav->samples);
        mic.block_frames = 160;
        host->set_default_input(host->add_device(std::move(mic)));
      }
      g_host = host;
    } else {
      g_host = make_portaudio_host();
    }
  }
  return *g_host;
}

void set_host(std::shared_ptr<Host> h) {
  std::lock_guard lock(g_mu);
  g_host = std::move(h);
}

}  // namespace platform::audio
