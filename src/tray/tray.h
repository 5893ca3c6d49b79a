#pragma once
// The tray as the rest of the application reaches it. The icon and menu are not built yet: the
// state is kept and every request is counted and logged, so callers can already use these.
#include <atomic>
#include <cstdint>

namespace fw {
class App;
}

namespace tivok {

enum class TrayIconState : uint8_t { Idle = 0, Recording = 1, Transcribing = 2 };

// Managed state; created on first use.
struct TrayState {
  std::atomic<TrayIconState> icon{TrayIconState::Idle};
  std::atomic<uint64_t> refreshes{0};
};

TrayState& tray_state(fw::App& app);
void refresh_tray(fw::App& app);
void set_tray_state(fw::App& app, TrayIconState state);

}  // namespace tivok
