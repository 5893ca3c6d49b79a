#include "shell/setup_app.h"

#include "shell/tray_host.h"

#include <thread>

#include "base/log.h"
#include "fw/app.h"
#include "fw/app_threads.h"
#include "fw/gtk.h"
#include "logging.h"
#include "run_steps.h"
#include "managers/transcription/accelerators.h"
#include "secure_input.h"
#include "settings/data_dir.h"
#include "settings/read_without_keys.h"
#include "settings/store.h"
#include "shell/core_services.h"
#include "shell/autostart.h"
#include "shell/main_window.h"
#include "shell/url_scheme.h"
#include "shortcut/arming.h"
#include "fw/services.h"
#include "settings/process_flags.h"
#include "transcription_coordinator.h"
#include "overlay/gtk_overlay_host.h"
#include "overlay/recording_overlay.h"
#include "platform/key_events.h"
#include "tray/tray.h"
#include "tivok/files/path_grants.h"
#include "tray/tray_menu.h"
#include "shell/tray_menu_handler.h"
#include "log_target.h"

namespace tivok {
namespace {

constexpr const char* kTarget = TIVOK_LOG_ROOT;

uint8_t file_level(LogLevel level) { return static_cast<uint8_t>(5 - static_cast<int>(level)); }

fw::Result<void> build_main_window(const InteractiveEnv& env) {
  fw::gtk::WindowOptions o;
  o.label = "main";
  o.title = "Tivok Derizur";
  o.url = env.main_url;
  o.width = o.min_width = 680;
  o.height = o.min_height = 570;
  o.visible = false;
  o.resizable = true;
  o.show_when_page_ready = true;
  o.start_cookie = std::pair<std::string, std::string>{"tivok_token", env.main_token};
  // Its local storage outlives the run, in the data folder; nothing else of WebKit's does.
  if (auto data = app_data_dir()) o.data_dir = (*data / "webview").string();
  return fw::gtk::open_web_window(o);
}

}  // namespace

bool main_window_starts_hidden(const AppSettings& settings, const CliArgs& args) {
  return settings.show_tray_icon && !args.no_tray && (settings.start_hidden || args.start_hidden);
}

AppSettings startup_settings(AppSettings stored, const CliArgs& args) {
  if (args.debug) {
    stored.debug_mode = true;
    stored.log_level = LogLevel::Trace;
  }
  return stored;
}

void apply_window_theme(Theme theme) {
  switch (theme) {
    case Theme::System: fw::gtk::set_dark_preference(std::nullopt); break;
    case Theme::Light: fw::gtk::set_dark_preference(false); break;
    case Theme::Dark: fw::gtk::set_dark_preference(true); break;
  }
}

void handle_window_event(fw::App& app, const std::string& label, bool theme_changed) {
  if (theme_changed) {
    if (label != "main") return;  // one line per change, not per window
    fw::log::info(kTarget, "Theme changed to: {}", fw::gtk::dark_appearance() ? "Dark" : "Light");
    refresh_tray(app);
    return;
  }
  // The window is already hidden; the application and its shortcuts keep running. Without a Dock
  // there is no activation policy to change.
  const AppSettings s = load_settings_without_keys(app);
  auto args = app.try_state<CliArgs>();
  if (s.show_tray_icon && !(args && args->no_tray) && tray_host_present()) {
    fw::log::debug(kTarget, "Window {} hidden; the tray icon is the way back", label);
    return;
  }
  if (label == "main") fw::log::info(kTarget, "Main window hidden; a second launch shows it again");
}

fw::Result<void> setup_interactive(fw::App& app, const CliArgs& args, const InteractiveEnv& env) {
  // 1.
  if (env.display) {
    if (auto r = build_main_window(env); !r) return r;
    fw::gtk::set_window_event_handler([&app](const std::string& label, fw::gtk::WindowEvent e) {
      handle_window_event(app, label, e == fw::gtk::WindowEvent::ThemeChanged);
    });
    // The pages follow their window's moves (the overlay settles a drag on them).
    fw::gtk::set_window_moved_handler([&app](const std::string& label, int x, int y) {
      app.emit_to(label, "window-moved", {{"x", x}, {"y", y}});
    });
    // Dropped files reach the page as their paths (the Files page transcribes the first); the
    // files of the drop, and no other path, may be read from then on.
    fw::gtk::set_file_drop_handler([&app](const std::string& label, std::vector<std::string> paths) {
      for (const auto& p : paths) files::path_grants().grant_dropped(p);
      app.emit_to(label, "window-file-drop", {{"paths", paths}});
    });
    fw::log::debug(kTarget, "Main window built (hidden)");
  }
  // 2-4.
  const AppSettings settings = startup_settings(load_settings_without_keys(app), args);
  if (env.display) apply_window_theme(settings.theme);
  FILE_LOG_LEVEL.store(file_level(settings.log_level));
  DEBUG_LOGGING_ENABLED.store(settings.debug_mode);
  // 5.
  start_transcription_coordinator(app);
  fw::log::debug(kTarget, "Transcription coordinator started");
  // The desktop's side of a login item and of our links.
  std::error_code exe_ec;
  const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", exe_ec);
  if (auto entry = app.try_state<fw::Autostart>())
    app.manage(std::make_shared<LoginItems>(LoginItems{xdg_login_item(entry, exe)}));
  if (auto r = register_url_scheme(url_scheme_folders_for_user(), exe); !r)
    fw::log::warn(kTarget, "Could not register the tivok:// link handler: {}", r.error());
  // The windows show the program's own icon (written with the launcher entry), not a generic one.
  if (env.display) fw::gtk::set_default_window_icon(kAppIdentifier);
  // 6.
  CoreServicesEnv core;
  core.data_dir = app_data_dir().value_or(".");
  if (env.display) {
    app.manage(std::make_shared<MainWindowAppearance>(MainWindowAppearance{[]() -> std::optional<bool> {
      auto dark = fw::gtk::window_dark_appearance("main");
      if (!dark) return std::nullopt;
      return !*dark;
    }}));
    core.make_tray = [&app](const platform::TrayImage& first) {
      return platform::make_linux_tray("tivok_derizur", tray_version_line(), first,
                                       [&app](const std::string& id) { handle_tray_menu_item(app, id); });
    };
    app.manage(std::make_shared<OverlayWindow>(OverlayWindow{make_gtk_overlay_host(env.overlay_url, env.overlay_token)}));
    core.create_overlay = [](fw::App& a) { create_recording_overlay(a); };
    // Our own menus and drop-downs grab the keyboard while open: that is no secure input.
    platform::keys::set_own_keyboard_grab_check(platform::keys::make_gtk_keyboard_grab_check());
  }
  if (auto r = start_core_services(app, core); !r) return r;
  open_pipeline_gate(app);  // presses on chords armed at launch go ahead
  // 7.
  app.manage(std::make_shared<SecureInputState>());
  if (!app.try_state<SecureInputState>()->monitor_started.exchange(true)) start_secure_input_monitor(app);
  // 8-9.
  OVERLAY_ENABLED.store(settings.overlay_style != OverlayStyle::None);
  fw::app_threads(app).spawn(log_compute_devices_thread);
  start_readiness_steps(app);
  // 10.
  if (args.no_tray && app.try_state<TrayIcon>()) set_tray_visibility(app, false);
  // 11.
  if (!env.display) {
    fw::log::info(kTarget, "No display: the main window is not shown");
  } else if (main_window_starts_hidden(settings, args)) {
    fw::log::info(kTarget, "Starting hidden: the main window stays hidden");
  } else {
    show_main_window_with(gtk_window_host());
    // The window appears once its page drew its content.
    fw::gtk::when_window_shown("main", [] { fw::log::info(kTarget, "Main window shown"); });
  }
  return {};
}

}  // namespace tivok
