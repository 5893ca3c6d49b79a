// Which input device the stream opens: the clamshell microphone while the lid is closed, else the
// selected microphone, else (and whenever the wanted device is missing) the system default.
#include <fstream>
#include <iterator>
#include <system_error>

#include "base/log.h"
#include "base/quoted.h"
#include "managers/audio/recording_manager.h"
#include "log_target.h"

namespace tivok {
namespace {
constexpr const char* kTarget = TIVOK_LOG_TARGET("managers::audio");
using Clock = std::chrono::steady_clock;
}  // namespace

// Closed when any lid reports "closed"; no lid files (a desktop, or no ACPI) count as open.
bool AudioRecordingManager::lid_closed() {
  // The error-code overloads keep a missing or unreadable lid directory from throwing: the loop
  // then ends and the lid counts as open.
  std::error_code ec;
  for (std::filesystem::directory_iterator it(options_.lid_dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::ifstream in(it->path() / "state");
    if (!in) continue;
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (text.find("closed") != std::string::npos) return true;
  }
  return false;
}

ResolvedInputDevice AudioRecordingManager::resolve_input_device(const AppSettings& settings) {
  std::string wanted;
  bool report_miss = false;
  bool closed = false;
  // The lid is read only when a clamshell microphone is set, so `closed` being true guarantees
  // that the dereference below has a value.
  if (settings.clamshell_microphone) {
    const auto t = Clock::now();
    closed = lid_closed();
    fw::log::debug(kTarget, "device resolve: clamshell_check={} (clamshell={})", format_duration(Clock::now() - t),
                   closed);
  }
  if (closed) {
    wanted = *settings.clamshell_microphone;
  } else if (!settings.selected_microphone) {
    fw::log::debug(kTarget, "device resolve: no mic configured -> system default");
    return {};
  } else {
    wanted = *settings.selected_microphone;
    // Only a missing selected microphone is reported; a missing clamshell microphone falls back to
    // the default and leaves the settings as they are.
    report_miss = true;
  }

  {
    // The cache holds one device under its name, so a different wanted name, as when the lid
    // closes, misses and enumerates again.
    std::lock_guard lock(cache_mu_);
    if (cache_ && cache_->name == wanted) {
      fw::log::debug(kTarget, "device resolve: cache hit for {}", fw::quoted(wanted));
      return {std::nullopt, cache_->device};
    }
  }

  const auto t = Clock::now();
  auto list = list_input_devices();
  std::optional<InputDevice> found;
  if (!list.ok()) {
    fw::log::debug(kTarget, "Failed to list devices, using default: {}", list.error());
  } else {
    for (const auto& d : *list) {
      if (d.name == wanted) {
        found = d.device;
        break;
      }
    }
  }
  fw::log::debug(kTarget, "device resolve: enumerate={} (found={})", format_duration(Clock::now() - t),
                 found.has_value());
  if (found) {
    std::lock_guard lock(cache_mu_);
    // Only a hit is cached: a device that is absent now is looked for again at the next open.
    cache_ = CachedInputDevice{wanted, *found};
    return {std::nullopt, found};
  }
  // A failed listing does not prove the device gone. The name goes back only after a successful
  // one, because start_stream_locked clears the stored choice on it.
  if (report_miss && list.ok()) return {wanted, std::nullopt};
  return {};
}

void AudioRecordingManager::clear_device_cache() {
  std::lock_guard lock(cache_mu_);
  cache_.reset();
}

}  // namespace tivok
