/*
 * Remembers the last overlay state sent out and replays it to an overlay page that connects late.
 * The emit_overlay_* functions go through the managed OverlayPage when there is one and otherwise
 * send the plain event, which is then not remembered. OverlayPage emits while holding its
 * non-recursive mutex, so nothing an emit calls may enter the same page again on that thread.
 */
#include "overlay/overlay_page.h"

#include "fw/app.h"

namespace tivok {
namespace {

constexpr const char* kOverlay = "recording_overlay";

bool records(const std::string& state) { return state == "recording" || state == "streaming"; }

}  // namespace

void OverlayPage::show(fw::App& app, const std::string& state) {
  std::lock_guard lock(mu_);
  shown_ = true;
  state_ = state;
  // A new recording starts unready, as the page resets it.
  if (records(state)) ready_ = false;
  app.emit("show-overlay", state);
}

void OverlayPage::hide(fw::App& app) {
  std::lock_guard lock(mu_);
  shown_ = false;
  ready_ = false;
  app.emit("hide-overlay", nullptr);
}

void OverlayPage::ready(fw::App& app) {
  std::lock_guard lock(mu_);
  ready_ = true;
  app.emit_to(kOverlay, "recording-ready", nullptr);
}

void OverlayPage::resend(fw::App& app) {
  std::lock_guard lock(mu_);
  if (!shown_) return;
  app.emit_to(kOverlay, "show-overlay", state_);
  // Sent after the show, because a show of a recording state starts unready. In a state such as
  // "transcribing" ready_ may still be set, but it is not replayed.
  if (ready_ && records(state_)) app.emit_to(kOverlay, "recording-ready", nullptr);
}

void watch_overlay_page(fw::App& app) {
  auto page = std::make_shared<OverlayPage>();
  if (!app.manage(page)) return;
  // The watcher holds the page weakly, so it does not prolong the page's life.
  app.events().watch_windows([&app, weak = std::weak_ptr<OverlayPage>(page)](const std::string& label) {
    if (label != kOverlay) return;
    if (auto p = weak.lock()) p->resend(app);
  });
}

void emit_overlay_show(fw::App& app, const std::string& state) {
  if (auto page = app.try_state<OverlayPage>()) return page->show(app, state);
  app.emit("show-overlay", state);
}

void emit_overlay_hide(fw::App& app) {
  if (auto page = app.try_state<OverlayPage>()) return page->hide(app);
  app.emit("hide-overlay", nullptr);
}

void emit_overlay_ready(fw::App& app) {
  if (auto page = app.try_state<OverlayPage>()) return page->ready(app);
  app.emit_to(kOverlay, "recording-ready", nullptr);
}

}  // namespace tivok
