#pragma once
// The one key-synthesis engine of the process behind a lock, kept as managed state once the
// initialisation command has created it.
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "base/result.h"
#include "platform/key_synth.h"

namespace fw {
class App;
}

namespace tivok {

struct KeySynthHandle {
  std::mutex mu;
  std::unique_ptr<platform::KeySynth> engine;
  // Why this desktop takes no synthesised keys at all; every paste fails with it.
  std::string unavailable;
};

// The engine with its lock held for as long as this lives.
struct LockedKeySynth {
  std::unique_lock<std::mutex> lock;
  platform::KeySynth* engine = nullptr;
  platform::KeySynth& operator*() const { return *engine; }
  platform::KeySynth* operator->() const { return engine; }
};

inline constexpr const char* kKeySynthMissing = "Key synthesis state is not initialized";

// Locks the managed engine; fails with kKeySynthMissing while it has not been created, and with
// the reason when the desktop has no way to take synthesised keys.
fw::Result<LockedKeySynth> lock_key_synth(fw::App& app);

using KeySynthFactory = std::function<fw::Result<std::unique_ptr<platform::KeySynth>>()>;
// Creates the engine once; a repeated call only logs. A factory failure leaves the handle absent
// and says that the accessibility permission may be missing; a desktop that cannot take keys
// (platform::kCannotPasteHere) is remembered, and its reason returned by every later call.
fw::Result<void> initialize_key_synthesis(fw::App& app, const KeySynthFactory& factory);

// Waits (at most 25 times 20 ms) until the user has let go of the modifier keys, so keys sent
// next are not read as shortcuts.
void wait_for_modifiers_released(fw::App& app);

}  // namespace tivok
