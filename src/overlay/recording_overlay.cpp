#include "overlay/recording_overlay.h"

#include <atomic>

#include "fw/app.h"
#include "settings/store.h"

namespace tivok {
namespace {
std::atomic<uint64_t> g_overlay_session{0};
}

void hide_recording_overlay(fw::App& app) { app.events().emit_to("recording_overlay", "hide-overlay", nullptr); }

void dispatch_overlay_show(fw::App& app, const std::string& state) {
  if (load_settings(app).overlay_style == OverlayStyle::None) return;
  g_overlay_session.fetch_add(1, std::memory_order_acq_rel);
  app.run_on_main_thread([&app, state] { app.emit("show-overlay", state); });
}

uint64_t overlay_session() { return g_overlay_session.load(std::memory_order_acquire); }

void emit_recording_ready(fw::App& app) { app.emit_to("recording_overlay", "recording-ready", nullptr); }

}  // namespace tivok
