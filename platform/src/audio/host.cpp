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
      g_host = std::make_shared<FakeHost>();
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
