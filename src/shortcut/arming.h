#pragma once
// Arming the global shortcuts and key synthesis once per run: from the interface's
// `initialize_shortcuts` and `initialize_key_synthesis`, and from the start itself when onboarding
// is already complete.
#include <condition_variable>
#include <functional>
#include <mutex>

#include "base/result.h"

namespace fw {
class App;
}

namespace tivok {

// The two shortcut back ends and the secure-input reconciliation, as initialize_shortcuts uses them.
struct ShortcutBackends {
  std::function<fw::Result<void>(fw::App&)> init_kelvo_keys;
  std::function<void(fw::App&)> init_plugin_shortcuts;
  std::function<void(fw::App&)> reconcile_secure_input_fallback;
};
// The key monitor (a running one is reused), the framework's plugin and the reconciliation.
ShortcutBackends default_shortcut_backends();

// Managed marker: the global shortcuts are armed in this process.
struct ShortcutsInitialized {};

// Starts the configured back end (the key monitor, or the framework's shortcuts, which it falls
// back to and saves when the key monitor fails) and marks the shortcuts armed. Calls after the
// first change nothing; concurrent calls arm once.
void arm_shortcuts(fw::App& app, const ShortcutBackends& backends);

// Makes the process's key synthesiser and the paste engine's; later calls change nothing.
fw::Result<void> arm_key_synthesis(fw::App& app);

// At start: arms key synthesis and the stored bindings when onboarding is complete, so that the
// first dictation can also paste; true when it did.
bool arm_shortcuts_at_start(fw::App& app, const ShortcutBackends& backends = default_shortcut_backends());

// Held shut while the start builds the dictation pipeline: a chord armed before it stands waits
// here with its press instead of losing it.
class PipelineGate {
 public:
  void open();
  void wait();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

// Runs arm_shortcuts_at_start on a thread of its own at once, with the gate shut until
// open_pipeline_gate: the chords are armed while the window and the pipeline are built.
void arm_shortcuts_at_launch(fw::App& app);
void open_pipeline_gate(fw::App& app);
// Waits for an open gate; returns at once when the start shut none.
void wait_for_pipeline(fw::App& app);

}  // namespace tivok
