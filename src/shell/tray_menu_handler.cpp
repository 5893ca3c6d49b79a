#include "shell/tray_menu_handler.h"

#include <thread>

#include "utils/action_hooks.h"
#include "base/log.h"
#include "fw/app.h"
#include "fw/app_threads.h"
#include "fw/clipboard.h"
#include "log_target.h"
#include "managers/history/history_manager.h"
#include "managers/transcription/transcription_manager.h"
#include "settings/data_dir.h"
#include "settings/store.h"
#include "shell/main_window.h"
#include "tivok/memo.h"
#include "tray/tray.h"

namespace tivok {
namespace {

constexpr const char* kLog = TIVOK_LOG_TARGET("tray");
constexpr std::string_view kModelSelect = "model_select:";

void unload_model(fw::App& app) {
  auto tm = app.try_state<TranscriptionManager>();
  bool loaded = false;
  if (tm) {
    auto lock = tm->lock_engine();
    loaded = tm->engine_slot().has_value();
  }
  if (tm && (loaded || tm->engine_holder.load() != 0)) {
    tm->unload_model();
    fw::log::info(kLog, "Model unloaded via tray.");
  } else {
    fw::log::warn(kLog, "No model is currently loaded.");
  }
}

void copy_last_transcript(fw::App& app) {
  auto history = app.try_state<HistoryManager>();
  if (!history) {
    fw::log::error(kLog, "Failed to fetch last completed transcription entry: {}", "no history");
    return;
  }
  auto entry = history->get_latest_entry();
  if (!entry) {
    fw::log::error(kLog, "Failed to fetch last completed transcription entry: {}", entry.error());
    return;
  }
  if (!*entry) {
    fw::log::warn(kLog, "No completed transcription history entries available for tray copy.");
    return;
  }
  const HistoryEntry& e = **entry;
  const std::string& text = e.post_processed_text ? *e.post_processed_text : e.transcription_text;
  if (is_blank(text)) {
    fw::log::warn(kLog, "Last completed transcription is empty; skipping tray copy.");
    return;
  }
  auto clipboard = app.try_state<fw::Clipboard>();
  auto r = clipboard ? clipboard->write_text(text) : fw::Result<void>(fw::err("no clipboard"));
  if (!r)
    fw::log::error(kLog, "Failed to copy last transcript to clipboard: {}", r.error());
  else
    fw::log::info(kLog, "Copied last transcript to clipboard via tray.");
}

void check_updates(fw::App& app) {
  if (!load_settings(app).update_checks_enabled || updater_disabled()) return;
  show_main_window(app);
  app.emit("check-for-updates", nullptr);
}

}  // namespace

void handle_tray_menu_item(fw::App& app, const std::string& id) {
  if (id == "quit") {
    app.main_loop().quit(0);
  } else if (id == "cancel") {
    send_cancel(app, true);
  } else if (id == "settings" || id == "secure_input_warning") {
    show_main_window(app);
  } else if (id == "memo_start" || id == "memo_stop") {
    memo::toggle_memo(app);
  } else if (id == "unload_model") {
    unload_model(app);
  } else if (id == "check_updates") {
    check_updates(app);
  } else if (id == "copy_last_transcript") {
    copy_last_transcript(app);
  } else if (id.starts_with(kModelSelect)) {
    std::string model = id.substr(kModelSelect.size());
    if (model == load_settings(app).selected_model) return;
    fw::app_threads(app).spawn([&app, model = std::move(model)] { switch_model_from_tray(app, model); });
  }
}

void tray_model_state_listener(fw::App& app) { refresh_tray(app); }

}  // namespace tivok
