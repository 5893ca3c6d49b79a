/*
 * Turns announced changes into snapshots for the main thread. sync_request numbers the request
 * under the TrayState lock, computes the view and decodes a missing icon without the lock, then
 * locks again to store the result unless a newer request got there first. Decoding and the queries
 * to other managers therefore do not block threads that only want the tray's state. The remaining
 * functions gather what a view holds, or create, show and hide the icon itself.
 */
#include "tray/tray.h"

#include <algorithm>

#include "base/log.h"
#include "fw/app.h"
#include "log_target.h"
#include "managers/model/model_manager.h"
#include "managers/transcription/transcription_manager.h"
#include "secure_input.h"
#include "settings/read_without_keys.h"
#include "settings/store.h"
#include "settings/process_flags.h"
#include "tivok/memo_state.h"
#include "cli.h"
#include "tray/tray_menu.h"
#include "utils/resources.h"

namespace tivok {
namespace {

constexpr const char* kLog = TIVOK_LOG_TARGET("tray");
// Makes look-up and registration in tray_state one step; without it two threads could each find
// nothing and both register a TrayState.
std::mutex g_create_mu;

// A blocked recorder warns at once. Otherwise the state must be sustained and the fallback must
// list something as degraded or uncovered; a sustained state that the fallback covers fully gives
// no warning.
bool secure_input_warning(fw::App& app) {
  auto s = app.try_state<SecureInputState>();
  if (!s) return false;
  if (s->recorder_blocked.load()) return true;
  if (!s->sustained.load()) return false;
  std::lock_guard lock(s->fallback_mu);
  return !s->fallback.degraded.empty() || !s->fallback.uncovered.empty();
}

bool model_loaded(fw::App& app) {
  auto tm = app.try_state<TranscriptionManager>();
  if (!tm) return false;
  // Held until the return expression has been evaluated, so the slot is read under the engine
  // lock. A non-zero engine_holder counts as loaded even when the slot is empty.
  auto lock = tm->lock_engine();
  return tm->engine_slot().has_value() || tm->engine_holder.load() != 0;
}

std::vector<TrayModelEntry> downloaded_models(fw::App& app) {
  std::vector<TrayModelEntry> out;
  auto mm = app.try_state<ModelManager>();
  if (!mm) return out;
  for (const ModelInfo& m : mm->get_available_models())
    if (m.is_downloaded) out.push_back({m.id, m.name});
  // Byte order of the UTF-8 names; equal names keep the catalogue's order.
  std::stable_sort(out.begin(), out.end(), [](const TrayModelEntry& a, const TrayModelEntry& b) {
    // Where char is signed, the bytes of non-ASCII names compare as negative: 'É' starts with
    // 0xC3, which is -61 and would sort before 'A' (65). As uint8_t it is 195 and sorts after.
    return std::lexicographical_compare(a.name.begin(), a.name.end(), b.name.begin(), b.name.end(),
                                        [](char x, char y) { return uint8_t(x) < uint8_t(y); });
  });
  return out;
}

// One announcement; `state` is set only by set_tray_state.
void sync_request(fw::App& app, std::optional<TrayIconState> state) {
  auto ts = app.try_state<TrayState>();
  if (!ts) return;
  uint64_t request = 0;
  TrayIconState icon_state;
  {
    auto lock = lock_tray_state(*ts);
    if (state) ts->icon_state = *state;
    // Taken in the same locked step as the activity and before the view is computed, so a request
    // with a higher number never starts from an older activity.
    request = ++ts->request_counter;
    icon_state = ts->icon_state;
  }
  // Without an icon the activity and the count are still recorded, so the first request after its
  // creation starts from the current activity.
  if (!app.try_state<TrayIcon>()) return;
  TrayView view = compute_tray_view(app, icon_state);
  bool cached = false;
  {
    auto lock = lock_tray_state(*ts);
    cached = ts->icon_cache.count(view.icon) > 0;
  }
  std::optional<platform::TrayImage> image;
  if (!cached) {
    auto path = resolve_resource(app, view.icon);
    auto decoded = path ? platform::decode_image_file(path->string())
                        : fw::Result<platform::TrayImage>(fw::err("{}", path.error()));
    if (decoded)
      image = std::move(decoded).value();
    else
      fw::log::error(kLog, "Failed to load tray icon '{}': {}", view.icon, decoded.error());
  }
  if (ts->before_store) ts->before_store(request);
  bool was_pending = false;
  {
    auto lock = lock_tray_state(*ts);
    // Cached before the check below, so a decoded image is kept even when its request is
    // superseded. If two threads decoded the same path, emplace keeps the first.
    if (image) ts->icon_cache.emplace(view.icon, std::move(*image));
    // Requests can finish out of order: if 7 has stored its view while 6 was still decoding, 6
    // stops here and cannot put older state back.
    if (request < ts->pending_request) {
      fw::log::trace(kLog, "tray sync: request {} superseded by {}", request, ts->pending_request);
      return;
    }
    ts->pending_view = std::move(view);
    ts->pending_request = request;
    // An apply that is already queued will pick up this view, so only the thread that finds the
    // flag clear dispatches one.
    was_pending = ts->apply_pending;
    ts->apply_pending = true;
  }
  if (was_pending) {
    fw::log::trace(kLog, "tray sync: apply already pending");
    return;
  }
  dispatch_tray_apply(app);
}

}  // namespace

bool menu_differs(const TrayView& a, const TrayView& b) {
  return a.busy != b.busy || a.secure_input_warning != b.secure_input_warning || a.model_loaded != b.model_loaded ||
         a.update_checks_enabled != b.update_checks_enabled || a.memo_recording != b.memo_recording ||
         a.selected_model != b.selected_model || a.models != b.models || a.app_language != b.app_language;
}

std::string tray_icon_path(TrayIconState state, bool warning, bool light) {
  const char* base = "tray_idle";
  switch (state) {
    case TrayIconState::Idle: base = warning ? "tray_idle_warning" : "tray_idle"; break;
    case TrayIconState::Recording: base = "tray_recording"; break;
    case TrayIconState::Transcribing: base = "tray_transcribing"; break;
  }
  return fmt::format("resources/{}{}.png", base, light ? "_dark" : "");
}

std::unique_lock<std::mutex> lock_tray_state(TrayState& state) { return std::unique_lock(state.mu); }

TrayState& tray_state(fw::App& app) {
  std::lock_guard lock(g_create_mu);
  if (auto s = app.try_state<TrayState>()) return *s;
  app.manage(std::make_shared<TrayState>());
  return *app.try_state<TrayState>();
}

uint64_t tray_request_count(fw::App& app) {
  TrayState& ts = tray_state(app);
  auto lock = lock_tray_state(ts);
  return ts.request_counter;
}

// Reads without creating the state, unlike tray_request_count; Idle also stands for a state not
// registered yet.
TrayIconState tray_icon_state(fw::App& app) {
  auto ts = app.try_state<TrayState>();
  if (!ts) return TrayIconState::Idle;
  auto lock = lock_tray_state(*ts);
  return ts->icon_state;
}

bool main_window_uses_light_theme(fw::App& app) {
  auto a = app.try_state<MainWindowAppearance>();
  if (!a || !a->light) return false;
  return a->light().value_or(false);
}

TrayView compute_tray_view(fw::App& app, TrayIconState icon_state) {
  TrayView v;
  {
    const AppSettings s = load_settings_without_keys(app);
    v.selected_model = s.selected_model;
    v.app_language = s.app_language;
    v.update_checks_enabled = s.update_checks_enabled;
  }
  const bool light = main_window_uses_light_theme(app);
  v.secure_input_warning = secure_input_warning(app);
  v.model_loaded = model_loaded(app);
  v.models = downloaded_models(app);
  v.memo_recording = memo::is_recording();
  v.busy = icon_state != TrayIconState::Idle;
  // Has to follow the warning query, because an idle tray with a warning uses a different picture.
  v.icon = tray_icon_path(icon_state, v.secure_input_warning, light);
  return v;
}

void dispatch_tray_apply(fw::App& app) {
  // The main loop takes every closure; a refusal would clear apply_pending here.
  app.run_on_main_thread([&app] { apply_tray_view(app); });
}

void set_tray_state(fw::App& app, TrayIconState state) { sync_request(app, state); }
void refresh_tray(fw::App& app) { sync_request(app, std::nullopt); }

std::string tray_idle_icon(bool light_appearance) {
  return tray_icon_path(TrayIconState::Idle, false, light_appearance);
}

// Only builds the object; registering it with the app is left to the caller. Until that happens
// sync_request stores no view and set_tray_visibility logs an error.
fw::Result<std::shared_ptr<TrayIcon>> create_tray_icon(fw::App& app, bool light_appearance, const TrayFactory& make) {
  auto path = resolve_resource(app, tray_idle_icon(light_appearance));
  if (!path) return fw::err("cannot resolve the tray icon: {}", path.error());
  auto image = platform::decode_image_file(path->string());
  if (!image) return fw::err("cannot load the tray icon {}: {}", path->string(), image.error());
  auto tray = make(*image);
  if (!tray) return fw::err("cannot create the tray icon: {}", tray.error());
  auto icon = std::make_shared<TrayIcon>();
  icon->tray = std::move(tray).value();
  fw::log::info(kLog, "Tray icon created with {}", path->filename().string());
  return icon;
}

void set_tray_visibility(fw::App& app, bool visible) {
  auto icon = app.try_state<TrayIcon>();
  if (!icon) {
    fw::log::error(kLog, "Failed to set tray visibility: {}", "no tray icon");
    return;
  }
  // The work runs through the main thread's queue, so a failure can only be logged, not returned
  // to the caller.
  app.run_on_main_thread([icon, visible] {
    if (auto r = icon->tray->set_visible(visible); !r)
      fw::log::error(kLog, "Failed to set tray visibility: {}", r.error());
    else
      fw::log::info(kLog, "Tray visibility set to: {}", visible);
  });
}

void recreate_tray_icon(fw::App& app) {
  auto args = app.try_state<CliArgs>();
  if (args && args->no_tray) return;
  if (!load_settings_without_keys(app).show_tray_icon) return;
  auto icon = app.try_state<TrayIcon>();
  if (!icon) return;
  app.run_on_main_thread([icon] {
    fw::log::info(kLog, "Recreating tray icon on relaunch");
    auto r = icon->tray->set_visible(false);
    // Shows the icon again only if hiding worked; the single check below then reports whichever
    // step failed.
    if (r) r = icon->tray->set_visible(true);
    if (!r) fw::log::error(kLog, "Failed to recreate tray icon: {}", r.error());
  });
}

}  // namespace tivok
