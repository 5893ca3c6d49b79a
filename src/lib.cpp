#include "lib.h"

#include <fcntl.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "actions.h"
#include "commands/app_commands.h"
#include "commands/audio.h"
#include "commands/models.h"
#include "commands/transcription.h"
#include "commands/dispatcher.h"
#include "commands/registry.h"
#include "fw/app.h"
#include "fw/gtk.h"
#include "fw/ipc_server.h"
#include "fw/kv_store.h"
#include "base/log.h"
#include "fw/plugin.h"
#include "fw/services.h"
#include "fw/single_instance.h"
#include "gen/app_context.h"
#include "gen/assets.h"
#include "headless/headless.h"
#include "logging.h"
#include "managers/model/model_manager.h"
#include "managers/transcription/accelerators.h"
#include "managers/transcription/transcription_manager.h"
#include "run_steps.h"
#include "settings/data_dir.h"
#include "shell/main_window.h"
#include "settings/store.h"
#include "shortcut/commands.h"
#include "signal_handle.h"
#include "utils/resources.h"

namespace tivok {
namespace {

constexpr const char* kTarget = "kelvo_app_lib";

[[noreturn]] void fatal(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  std::fflush(stderr);
  std::exit(1);
}

int g_quit_pipe[2] = {-1, -1};

// SIGINT and SIGTERM end the loop: the handler only writes to a pipe, whichever thread it runs on,
// and a waiter thread asks the main loop to quit.
std::thread start_signal_waiter(fw::App& app) {
  if (pipe2(g_quit_pipe, O_CLOEXEC) != 0) return {};
  struct sigaction sa {};
  sa.sa_handler = [](int sig) {
    unsigned char b = static_cast<unsigned char>(sig);
    [[maybe_unused]] ssize_t n = write(g_quit_pipe[1], &b, 1);
  };
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  return std::thread([&app] {
    unsigned char sig = 0;
    if (read(g_quit_pipe[0], &sig, 1) == 1) {
      fw::log::info(kTarget, "Received signal {}, quitting", sig);
      app.main_loop().quit(0);
    }
  });
}

bool has_arg(const fw::SecondLaunch& launch, std::string_view option) {
  for (const auto& a : launch.args)
    if (a == option) return true;
  return false;
}

// A later launch's arguments, handed over by the single-instance channel.
void handle_second_instance(fw::App& app, const fw::SecondLaunch& launch, bool display) {
  fw::log::info(kTarget, "Second launch with {} arguments from {}", launch.args.size(), launch.cwd);
  if (has_arg(launch, "--cancel")) {
    cancel_current_operation(app, true);
    return;
  }
  if (has_arg(launch, "--toggle-transcription") || has_arg(launch, "--toggle-post-process")) {
    fw::log::info(kTarget, "Dictation requests from a second launch are not available yet");
    return;
  }
  if (display) show_main_window(app);
}

// The plugins in registration order; the single instance only in an interactive run.
void register_plugins(fw::AppBuilder& builder, const LoggingOptions& logging, bool headless, bool display,
                      std::vector<std::string> argv) {
  using fw::make_plugin;
  using fw::make_unavailable_plugin;
  builder.plugin(make_unavailable_plugin("dialog"));
  builder.plugin(make_plugin("log", [logging](fw::App&) { return setup_logging(logging); }));
  builder.plugin(make_unavailable_plugin("panel"));
  if (!headless) {
    char cwd[4096] = {};
    fw::SecondLaunch self{std::move(argv), getcwd(cwd, sizeof cwd) ? cwd : ""};
    builder.plugin(fw::make_single_instance_plugin(
        kAppIdentifier, std::move(self),
        [display](fw::App& app, fw::SecondLaunch launch) { handle_second_instance(app, launch, display); }));
  }
  builder.plugin(make_unavailable_plugin("file-system"));
  builder.plugin(fw::make_process_plugin());
  builder.plugin(fw::make_notification_plugin("Tivok Derizur"));
  builder.plugin(make_unavailable_plugin("updater"));
  builder.plugin(fw::make_os_plugin());
  builder.plugin(fw::make_clipboard_plugin(display));
  builder.plugin(make_unavailable_plugin("macos-permissions"));
  builder.plugin(fw::make_opener_plugin());
  builder.plugin(make_plugin("store", nullptr));  // fw::KvStore: pretty-printed JSON files
  builder.plugin(make_unavailable_plugin("global-shortcut"));
  builder.plugin(fw::make_autostart_plugin(kAppIdentifier, "Tivok Derizur"));
}

// The model manager of this run: the data folder, the resource folder, the hub cache and the
// selection kept in the settings.
fw::Result<std::shared_ptr<ModelManager>> create_model_manager(fw::App& app) {
  ModelManagerOptions o;
  o.app_data_dir = [] { return app_data_dir(); };
  o.resolve_resource = [&app](const std::string& relative) { return resolve_resource(app, relative); };
  o.hf_cache_dir = default_hf_cache_dir();
  o.load_settings = [&app] {
    const AppSettings s = load_settings(app);
    return ModelSelection{s.selected_model, s.onboarding_completed};
  };
  o.save_settings = [&app](const ModelSelection& selection) {
    auto r = settings_backend(&app).update([&](AppSettings& s) {
      s.selected_model = selection.selected_model;
      s.onboarding_completed = selection.onboarding_completed;
    });
    if (!r.ok()) fw::log::warn(kTarget, "Failed to save the model selection: {}", r.error());
  };
  o.emit = [&app](const std::string& name, const nlohmann::json& payload) { app.events().emit(name, payload); };
  return ModelManager::create(std::move(o));
}

// The headless branch of the setup step: both managers, the speech library's back ends, and the
// job on a thread of its own that ends the run.
void start_headless(fw::App& app, const CliArgs& args) {
  auto models = create_model_manager(app);
  if (!models.ok()) fatal(fmt::format("error while building the application: {}", models.error()));
  app.manage(models.value());
  app.manage(TranscriptionManager::create(app, models.value()));
  init_vocrin_backends();
  std::thread([&app, args] { headless_job(app, args); }).detach();
}

}  // namespace

int run_app(CliArgs args, std::vector<std::string> argv) {
  if (auto r = apply_metal_residency(); !r) fatal(r.error());
  portable_data_dir();  // decided before logging: the log folder depends on it
  auto log_dir = app_log_dir();
  if (!log_dir) fatal(fmt::format("Cannot set up logging: {}", log_dir.error()));

  TypedRegistry registry;
  if (auto r = register_typed_events(registry); !r) fatal(r.error());

  const bool headless = args.headless();
  const bool display = !headless && fw::gtk::init_display();
  fw::App app(display ? fw::gtk::make_main_loop() : fw::make_plain_main_loop());
  LoggingOptions logging{headless, *log_dir, std::getenv(kLogFilterVariable),
                         [&app](const std::string& name, const nlohmann::json& payload) { app.events().emit(name, payload); }};
  fw::AppBuilder builder;
  register_plugins(builder, logging, headless, display, std::move(argv));

  if (!app.manage(std::make_shared<CliArgs>(args))) fatal("CliArgs is already managed state");

  register_app_commands(app);
  register_audio_commands(app);
  register_model_commands(app);
  register_transcription_commands(app);
  register_shortcut_commands(app);
  if (auto r = complete_command_registry(app, registry.commands); !r) fatal(r.error());
  app.set_invoke_handler(dispatch_command);

  const AppContext context = build_context_on_big_stack([] { return build_app_context(tivok_embedded_assets()); });

  if (auto r = builder.build(app); !r) fatal(fmt::format("error while building the application: {}", r.error()));

  bool accessory = false;
  if (!headless) {
    accessory = starts_as_accessory(load_settings(app), *app.try_state<CliArgs>());
    if (accessory) fw::log::info(kTarget, "Starting hidden with tray available: launching as Accessory (no Dock icon)");
  }

  std::thread signals = start_signal_waiter(app);
  if (signals.joinable()) signals.detach();

  fw::IpcServer server(app, context.assets);
  if (auto r = server.start(); !r) fatal(fmt::format("error while building the application: {}", r.error()));

  // The setup step, once the loop runs.
  app.run_on_main_thread([&] {
    registry.mount(app);
    if (headless) {
      start_headless(app, *app.try_state<CliArgs>());
      return;
    }
    if (auto r = start_signal_listener(app); !r) fatal(r.error());
    if (!display) {
      fw::log::info(kTarget, "No display: serving the interface at {}", server.url());
      return;
    }
    const AppWindowConfig* main = context.window("main");
    fw::gtk::WindowOptions options{main->label, main->title, server.window_url(main->page), main->width, main->height};
    options.visible = !accessory;
    if (auto r = fw::gtk::open_web_window(options); !r) fw::log::error(kTarget, "Cannot open the main window: {}", r.error());
  });
  int code = app.main_loop().run();
  server.stop();
  fw::KvStore::flush_all();
  fw::log::clear_outputs();  // the interface output refers to `app`
  return code;
}

}  // namespace tivok
