#include "lib.h"

#include <fcntl.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <atomic>
#include <filesystem>
#include <optional>
#include <thread>

#include "actions.h"
#include "dictation/shutdown.h"
#include "commands/resource_ops.h"
#include "commands/accelerators.h"
#include "commands/app_commands.h"
#include "commands/shell_commands.h"
#include "commands/providers.h"
#include "commands/formatter_models.h"
#include "commands/diarize_models.h"
#include "commands/model_folders.h"
#include "commands/post_process_models.h"
#include "commands/settings_commands.h"
#include "commands/dictionary_commands.h"
#include "commands/audio.h"
#include "commands/models.h"
#include "commands/history.h"
#include "commands/files.h"
#include "commands/memo.h"

#include "commands/dictionary_commands.h"
#include "commands/usage.h"
#include "commands/transcription.h"
#include "commands/dispatcher.h"
#include "commands/registry.h"
#include "fw/app.h"
#include "fw/app_threads.h"
#include "fw/global_shortcut.h"
#include "fw/gtk.h"
#include "fw/ipc_server.h"
#include "fw/kv_store.h"
#include "base/log.h"
#include "fw/file_dialogs.h"
#include "fw/plugin.h"
#include "fw/services.h"
#include "fw/single_instance.h"
#include "fw/dialog.h"
#include "fw/updater.h"
#include "gen/app_context.h"
#include "gen/assets.h"
#include "headless/headless.h"
#include "input/paste_commands.h"
#include "logging.h"
#include "managers/model/model_manager.h"
#include "managers/transcription/accelerators.h"
#include "managers/transcription/transcription_manager.h"
#include "overlay/recording_overlay.h"
#include "run_steps.h"
#include "settings/data_dir.h"
#include "shell/app_managers.h"
#include "secure_input.h"
#include "shell/deep_link.h"
#include "shell/main_window.h"
#include "shell/page_file_read.h"
#include "shell/setup_app.h"
#include "shortcut/arming.h"
#include "shell/updater_config.h"
#include "tivok/files/path_grants.h"
#include "tivok/manager.h"
#include "tivok/startup_records.h"
#include "settings/read_without_keys.h"
#include "settings/store.h"
#include "shortcut/commands.h"
#include "shortcut/kelvo_keys.h"
#include "signal_handle.h"
#include "utils/resources.h"
#include "vocrin.h"
#include "log_target.h"

namespace tivok {
namespace {

constexpr const char* kTarget = TIVOK_LOG_ROOT;

[[noreturn]] void fatal(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  std::fflush(stderr);
  std::exit(1);
}

int g_quit_pipe[2] = {-1, -1};

}  // namespace
}  // namespace tivok

// The engine's own call for the collector's signal; false once the engine has started.
extern "C" bool JSConfigureSignalForGC(int signal);

namespace tivok {
namespace {

// The library beside the executable that the web processes preload for their collector's signal.
constexpr const char* kWebProcessLibrary = "libtivok_web_process.so";
// Why the web processes keep SIGUSR1; empty when they preload the library.
std::string g_web_process_library_refused;

// WebKit's JavaScript engine suspends threads for its collector with SIGUSR1 unless told another
// signal; SIGUSR1 and SIGUSR2 are the dictation toggles of this process. The engine's call sets it
// without the environment variable, which every engine that reads its options from the environment
// would report as an invalid option: here for this process, and in the web processes through the
// library they preload, which makes the same call before their engine starts. Must run before the
// first web view and before any other thread.
bool hand_collector_signal_to_webkit() {
  if (const char* current = std::getenv("JSC_SIGNAL_FOR_GC"); current && *current) {
    const int n = std::atoi(current);
    if (n != SIGUSR1 && n != SIGUSR2) return true;  // the caller's choice
    ::unsetenv("JSC_SIGNAL_FOR_GC");
  }
  std::error_code ec;
  const auto library = std::filesystem::read_symlink("/proc/self/exe", ec).parent_path() / kWebProcessLibrary;
  if (ec || !std::filesystem::is_regular_file(library, ec))
    g_web_process_library_refused = fmt::format("no {} beside the executable", kWebProcessLibrary);
  else if (library.string().find_first_of(" :") != std::string::npos)
    g_web_process_library_refused = "the executable's folder has a space or colon, which would split LD_PRELOAD";
  else
    fw::gtk::set_web_process_preload(library.string());
  return JSConfigureSignalForGC(SIGPWR);
}

// The terminating signals that can be caught end the loop, so that the stores are flushed on the way
// out: the handler only writes to a pipe, whichever thread it runs on, and a waiter thread asks the
// main loop to quit. A zero byte is the application's own end.
void start_signal_waiter(fw::App& app) {
  if (pipe2(g_quit_pipe, O_CLOEXEC) != 0) return;
  struct sigaction sa {};
  sa.sa_handler = [](int sig) {
    unsigned char b = static_cast<unsigned char>(sig);
    [[maybe_unused]] ssize_t n = write(g_quit_pipe[1], &b, 1);
  };
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  for (int sig : {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGALRM, SIGVTALRM, SIGXCPU, SIGXFSZ}) sigaction(sig, &sa, nullptr);
  fw::app_threads(app).spawn(
      [&app] {
        unsigned char sig = 0;
        if (read(g_quit_pipe[0], &sig, 1) == 1 && sig != 0) {
          fw::log::info(kTarget, "Received signal {}, quitting", sig);
          app.main_loop().quit(0);
        }
      },
      [] {
        const unsigned char end = 0;
        [[maybe_unused]] ssize_t n = write(g_quit_pipe[1], &end, 1);
      });
}

// The folder that holds `resources/`: beside the executable or up to two folders above it (the
// build tree's bin folder). None elsewhere: the working folder is never taken for it.
std::optional<std::filesystem::path> find_resource_root() {
  std::error_code ec;
  auto dir = std::filesystem::read_symlink("/proc/self/exe", ec).parent_path();
  for (int i = 0; i < 3 && !dir.empty(); ++i, dir = dir.parent_path())
    if (std::filesystem::is_directory(dir / "resources", ec)) return dir;
  return std::nullopt;
}

// The plugins in registration order; the single instance only in an interactive run.
void register_plugins(fw::AppBuilder& builder, const LoggingOptions& logging, bool headless, bool display,
                      std::vector<std::string> argv, const AppContext& context) {
  using fw::make_plugin;
  using fw::make_unavailable_plugin;
  builder.plugin(fw::make_dialog_plugin(display));
  builder.plugin(make_plugin("log", [logging](fw::App& app) -> fw::Result<void> {
    FW_TRY(setup_logging(logging));
    register_log_operation(app);
    return {};
  }));
  builder.plugin(make_unavailable_plugin("panel"));
  if (!headless) {
    char cwd[4096] = {};
    fw::SecondLaunch self{std::move(argv), getcwd(cwd, sizeof cwd) ? cwd : ""};
    builder.plugin(fw::make_single_instance_plugin(
        kAppIdentifier, std::move(self),
        [](fw::App& app, fw::SecondLaunch launch) {
          fw::log::info(kTarget, "Second launch with {} arguments from {}", launch.args.size(), launch.cwd);
          handle_second_instance(app, launch.args);
        }));
  }
  builder.plugin(make_unavailable_plugin("file-system"));
  builder.plugin(fw::make_process_plugin());
  builder.plugin(fw::make_notification_plugin("Tivok Derizur"));
  builder.plugin(fw::make_updater_plugin([&context] { return updater_config(context); }));
  builder.plugin(fw::make_os_plugin());
  builder.plugin(fw::make_clipboard_plugin(display));
  builder.plugin(make_unavailable_plugin("macos-permissions"));
  builder.plugin(fw::make_opener_plugin());
  builder.plugin(make_plugin("store", nullptr));  // fw::KvStore: pretty-printed JSON files
  builder.plugin(fw::make_global_shortcut_plugin());
  builder.plugin(fw::make_autostart_plugin(kAppIdentifier, "Tivok Derizur"));
}

// The headless branch of the setup step: both managers, the speech library's back ends, and the
// job on a thread of its own that ends the run.
void start_headless(fw::App& app, const CliArgs& args) {
  auto models = create_model_manager(app);
  if (!models.ok()) fatal(fmt::format("Failed to initialize model manager: {}", models.error()));
  app.manage(models.value());
  app.manage(TranscriptionManager::create(app, models.value()));
  init_vocrin_backends();
  log_compute_devices();
  apply_accelerator_settings(app);
  // A quit by a signal stops the running transcription, so that the job ends soon.
  fw::app_threads(app).spawn([&app, args] { headless_job(app, args); }, [&app] {
    stop_headless_job();
    if (auto tm = app.try_state<TranscriptionManager>()) tm->cancel_transcription();
  });
}

}  // namespace

int run_app(CliArgs args, std::vector<std::string> argv) {
  const std::vector<std::string> launch_args = argv;
  if (auto r = apply_metal_residency(); !r) fatal(r.error());
  // The engine's set-up writes the environment: done while this is the only thread.
  (void)vocrin_init_backends_default();
  portable_data_dir();  // decided before logging: the log folder depends on it
  auto log_dir = app_log_dir();
  if (!log_dir) fatal(fmt::format("Cannot set up logging: {}", log_dir.error()));

  install_actions();
  TypedRegistry registry;
  if (auto r = register_typed_events(registry); !r) fatal(r.error());

  const bool headless = args.headless();
  const bool collector_signal_moved = headless || hand_collector_signal_to_webkit();
  const bool display = !headless && fw::gtk::init_display();
  fw::App app(display ? fw::gtk::make_main_loop() : fw::make_plain_main_loop());
  LoggingOptions logging{headless, *log_dir, std::getenv(kLogFilterVariable),
                         [&app](const std::string& name, const nlohmann::json& payload) { app.events().emit(name, payload); },
                         args.debug};
  const AppContext context = build_context_on_big_stack([] { return build_app_context(tivok_embedded_assets()); });
  fw::AppBuilder builder;
  register_plugins(builder, logging, headless, display, std::move(argv), context);

  if (!app.manage(std::make_shared<CliArgs>(args))) fatal("CliArgs is already managed state");
  // A command-line job needs no API key: it never wakes the desktop's credential store.
  if (headless) {
    auto settings = SettingsBackend::open_default(false);
    if (!settings) fatal(fmt::format("Failed to initialize store: {}", settings.error()));
    app.manage(std::move(settings).value());
  }
  const auto resource_root = find_resource_root();
  if (resource_root) app.manage(std::make_shared<ResourceDir>(ResourceDir{*resource_root}));

  register_app_commands(app);
  register_shell_commands(app);
  register_settings_commands(app);
  register_dictionary_commands(app);
  register_provider_commands(app);
  register_post_process_model_commands(app);
  register_formatter_model_commands(app);
  register_diarize_model_commands(app);
  register_model_folder_commands(app);
  register_accelerator_commands(app);
  register_audio_commands(app);
  register_model_commands(app);
  register_transcription_commands(app);
  register_history_commands(app);
  register_file_commands(app);
  register_memo_commands(app);
  register_usage_commands(app);
  register_paste_commands(app);
  register_shortcut_commands(app);
  register_overlay_commands(app);
  if (auto r = check_command_registry(app, registry.commands); !r) fatal(r.error());
  app.set_invoke_handler(dispatch_command);

  // The pages' platform operations, each checked against the permission table for its window.
  app.platform_ops().set_check([&context](std::string_view op, std::string_view window) {
    return context.permissions.check({op, window, true, std::nullopt, std::nullopt}, ScopeFolders{});
  });
  if (display)
    fw::register_window_operations(app);
  else
    fw::register_page_only_window_operations(app);
  fw::register_app_operations(app, context.config.version);
  if (auto data = app_data_dir())
    register_page_file_read(app, context.permissions,
                            ScopeFolders{resource_root ? resource_root->string() : std::string(), data->string()});
  // What the user picks in a file dialog, the file commands may then read or write.
  if (display) fw::register_file_dialog_operations(app, [](const std::string& path) { files::path_grants().grant(path); });
  register_resource_operations(app);

  if (auto r = builder.build(app); !r) fatal(fmt::format("error while building the application: {}", r.error()));
  // The stored chords are armed as soon as the plugins stand, while the interface server, the
  // window and the dictation pipeline are built; a press before the pipeline stands waits for it.
  if (!headless) arm_shortcuts_at_launch(app);
  if (!collector_signal_moved)
    fw::log::warn(kTarget, "The web engine had started before its collector could be moved off SIGUSR1");
  else if (!g_web_process_library_refused.empty())
    fw::log::warn(kTarget, "The web processes keep SIGUSR1 for their collector: {}", g_web_process_library_refused);
  if (!resource_root)
    fw::log::warn(kTarget, "No resources folder beside the executable: the pages get no resource files, and sounds and icons are missing");

  bool accessory = false;
  if (!headless) {
    accessory = starts_as_accessory(load_settings_without_keys(app), *app.try_state<CliArgs>());
    if (accessory) fw::log::info(kTarget, "Starting hidden with tray available: launching as Accessory (no Dock icon)");
  }

  start_signal_waiter(app);

  // Headless jobs serve no interface.
  std::unique_ptr<fw::IpcServer> server;
  if (!headless) {
    server = std::make_unique<fw::IpcServer>(app, context.assets);
    if (auto r = server->start(); !r) fatal(fmt::format("error while building the application: {}", r.error()));
  }

  // The setup step, once the loop runs.
  app.run_on_main_thread([&] {
    registry.mount(app);
    const AppSettings stored = load_settings_without_keys(app);
    apply_log_switches(stored.log_level, stored.debug_mode, app.try_state<CliArgs>()->debug);
    if (headless) {
      start_headless(app, *app.try_state<CliArgs>());
      return;
    }
    if (!display) fw::log::info(kTarget, "No display: serving the interface at {}", server->url());
    InteractiveEnv env;
    env.display = display;
    env.main_url = server->page_url(context.window("main")->page);
    env.main_token = server->window_token("main");
    env.overlay_url = server->page_url(context.window("recording_overlay")->page);
    env.overlay_token = server->window_token("recording_overlay");
    if (auto r = setup_interactive(app, *app.try_state<CliArgs>(), env); !r) {
      fw::log::error(kTarget, "{}", r.error());
      fatal(r.error());
    }
    // A first launch by a link opens it once the application stands.
    for (const auto& a : launch_args)
      if (is_deep_link_argument(a)) handle_deep_link(app, a);
  });
  int code = app.main_loop().run();
  // Threads that look the application's states up end while the states are all there: the
  // secure-input monitor, and the key monitor's manager (its state joins it when released).
  stop_secure_input_monitor(app);
  app.unmanage<KelvoKeysState>();
  // Nothing of a dictation may outlive the application it works on.
  shut_down_dictation(app);
  // Nor any other thread that works on it.
  fw::app_threads(app).stop_and_join();
  if (auto job = headless_job_code(); headless && job) code = *job;
  if (auto tm = app.try_state<TranscriptionManager>()) tm->stop_idle_watcher();
  // The clean exit: the model is unloaded and the running marker removed.
  if (auto tm = app.try_state<TranscriptionManager>()) tm->unload_model();
  if (auto tivok = app.try_state<TivokManager>()) clear_running_marker(tivok->data_dir());
  if (server) {
    // The server's handlers may be waiting for the main thread (window questions of a page): the
    // loop serves them again until the server has stopped and joined them.
    std::atomic<bool> stopped{false};
    std::thread stopper([&] {
      server->stop();
      stopped = true;
      app.run_on_main_thread([&app] { app.main_loop().quit(0); });
    });
    while (!stopped) app.main_loop().run();
    stopper.join();
  }
  fw::KvStore::flush_all();
  fw::log::clear_outputs();  // the interface output refers to `app`
  // A restart asked for by the interface (after an update) starts the installed file afresh.
  if (auto process = app.try_state<fw::ProcessControl>(); process && process->restart_requested())
    if (auto r = process->restart(launch_args); !r) std::fprintf(stderr, "%s\n", r.error().c_str());
  return code;
}

}  // namespace tivok
