/*
 * Builds the tray's menu and tooltip from a view and sends the platform tray only the parts that
 * changed. The apply step copies the pending view out of the shared tray state under its lock,
 * talks to the platform with the lock released, and then locks again to record what was put on
 * screen. The icon and the menu are compared, set and recorded apart from each other. A call that
 * fails is logged and not recorded, so a later apply still sees the difference and tries again.
 */
#include "tray/tray_menu.h"

#include <chrono>

#include "base/log.h"
#include "fw/app.h"
#include "log_target.h"
#include "settings/app_settings.h"
#include "settings/data_dir.h"

namespace tivok {
namespace {

constexpr const char* kLog = TIVOK_LOG_TARGET("tray");
using Item = platform::TrayMenuItem;
using Kind = platform::TrayMenuItem::Kind;

Item plain(std::string id, std::string text, bool enabled = true, std::optional<std::string> accel = std::nullopt) {
  return Item{Kind::Plain, std::move(id), std::move(text), enabled, false, std::move(accel), {}};
}

}  // namespace

std::string tray_version_line() { return fmt::format("Tivok Derizur v{}", kAppVersion); }

BuiltTrayMenu build_tray_menu(const TrayView& view, const TrayStrings& labels, bool updater_disabled) {
  const Item sep = Item::separator();
  std::optional<Item> warning;
  if (view.secure_input_warning) {
    std::string text = labels.secure_input_warning;
    // A language without a warning text of its own borrows the English one.
    if (text.empty()) text = tray_label("en").secure_input_warning;
    warning = plain("secure_input_warning", text);
  }
  Item version = plain("version", tray_version_line(), false);
  Item settings = plain("settings", labels.settings, true, "Cmd+,");
  Item check_updates = plain("check_updates", labels.check_updates, view.update_checks_enabled);
  Item copy_last = plain("copy_last_transcript", labels.copy_last_transcript);
  Item quit = plain("quit", labels.quit, true, "Cmd+Q");
  Item memo = view.memo_recording ? plain("memo_stop", labels.stop_memo) : plain("memo_start", labels.record_memo);

  platform::TrayMenu menu;
  // While busy, the model submenu and the unload item give way to Cancel. The memo item appears
  // only if a memo is being recorded, so it can be stopped but not started here.
  if (view.busy) {
    menu = {version, sep, plain("cancel", labels.cancel)};
    if (view.memo_recording) menu.push_back(memo);
    menu.insert(menu.end(), {sep, copy_last, sep, settings, check_updates, sep, quit});
  } else {
    Item submenu{Kind::Submenu, "model_submenu", labels.model, true, false, {}, {}};
    for (const auto& m : view.models) {
      // The submenu is titled with the selected model's name; the general label stays when no
      // listed model has the selected id.
      if (m.id == view.selected_model) submenu.text = m.name;
      submenu.children.push_back(
          Item{Kind::Check, "model_select:" + m.id, m.name, true, m.id == view.selected_model, {}, {}});
    }
    menu = {version, sep, copy_last, memo, sep, submenu, plain("unload_model", labels.unload_model, view.model_loaded),
            sep, settings, check_updates, sep, quit};
  }
  // Settings shares its group with this item, so removing it never leaves two separators side by
  // side.
  if (updater_disabled) std::erase_if(menu, [](const Item& i) { return i.id == "check_updates"; });
  BuiltTrayMenu out;
  out.tooltip = tray_version_line();
  if (warning) {
    // Both layouts open with the version line and a separator, so index 2 is the first free place:
    // version, separator, warning, separator, then the rest. Each position is taken from begin()
    // anew because an insert invalidates iterators.
    menu.insert(menu.begin() + 2, *warning);
    menu.insert(menu.begin() + 3, sep);
    out.tooltip = fmt::format("{} — {}", tray_version_line(), warning->text);
  }
  out.menu = std::move(menu);
  return out;
}

void apply_tray_view(fw::App& app) {
  auto ts = app.try_state<TrayState>();
  auto icon = app.try_state<TrayIcon>();
  if (!ts || !icon) return;
  const auto start = std::chrono::steady_clock::now();
  TrayView view;
  bool icon_changed = false, menu_changed = false;
  std::optional<platform::TrayImage> image;
  {
    auto lock = lock_tray_state(*ts);
    // Cleared under the same lock that guards the copy of the view, so a request flagged after
    // this block is not wiped out by this run.
    ts->apply_pending = false;
    if (!ts->pending_view) return;
    view = *ts->pending_view;
    icon_changed = !ts->applied_icon || *ts->applied_icon != view.icon;
    menu_changed = !ts->applied_view || menu_differs(*ts->applied_view, view);
    if (!icon_changed && !menu_changed) {
      fw::log::trace(kLog, "tray apply: nothing changed");
      return;
    }
    if (auto it = ts->icon_cache.find(view.icon); it != ts->icon_cache.end()) image = it->second;
  }
  bool icon_set = false, menu_set = false;
  if (icon_changed) {
    if (!image) {
      fw::log::error(kLog, "Tray icon '{}' is not loaded", view.icon);
    } else {
      const bool template_image = view.icon.find("tray_recording") == std::string::npos;
      if (auto r = icon->tray->set_icon(*image, template_image); !r)
        fw::log::error(kLog, "Failed to update tray icon '{}': {}", view.icon, r.error());
      else
        icon_set = true;
    }
  }
  if (menu_changed) {
    const BuiltTrayMenu built = build_tray_menu(view, tray_label(view.app_language), updater_disabled());
    if (auto r = icon->tray->set_menu(built.menu); !r) {
      fw::log::error(kLog, "Failed to set tray menu: {}", r.error());
    } else {
      // The menu alone decides whether the view counts as applied; a tooltip failure is just
      // logged.
      menu_set = true;
      if (auto t = icon->tray->set_tooltip(built.tooltip); !t)
        fw::log::error(kLog, "Failed to set tray tooltip: {}", t.error());
    }
  }
  {
    auto lock = lock_tray_state(*ts);
    // Records the local copy, since a newer pending view may have been stored while the lock was
    // free.
    if (icon_set) ts->applied_icon = view.icon;
    if (menu_set) ts->applied_view = view;
  }
  fw::log::debug(kLog, "tray apply: icon={} menu={} busy={} took={}us", icon_changed ? view.icon : "unchanged",
                 menu_changed ? "rebuilt" : "unchanged", view.busy,
                 std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start).count());
}

}  // namespace tivok
