#include "lib.h"

#include <csignal>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <thread>

#include "fw/app.h"
#include "fw/gtk.h"
#include "fw/ipc_server.h"
#include "fw/log.h"
#include "gen/assets.h"
#include "fw/kv_store.h"
#include "logging.h"
#include "settings/data_dir.h"
#include "settings/defaults.h"
#include "settings/store.h"

namespace tivok {
namespace {

constexpr const char* kTarget = "kelvo_app_lib";

void register_commands(fw::App& app) {
  using Mode = fw::CommandRegistry::Mode;
  app.commands().add("get_default_settings", Mode::Sync, [](fw::CommandCall&) -> fw::Result<fw::CommandValue> {
    return fw::RawJson{get_default_settings().write_json()};
  });
  app.commands().add("get_app_settings", Mode::Sync, [](fw::CommandCall& call) -> fw::Result<fw::CommandValue> {
    return fw::RawJson{load_settings(call.app()).write_json()};
  });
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

}  // namespace

int run_app(CliArgs args) {
  portable_data_dir();  // decided before logging: the log folder depends on it
  auto log_dir = app_log_dir();
  if (!log_dir) {
    std::fprintf(stderr, "Cannot set up logging: %s\n", log_dir.error().c_str());
    return 1;
  }
  const bool display = fw::gtk::init_display();
  fw::App app(display ? fw::gtk::make_main_loop() : fw::make_plain_main_loop());
  LoggingOptions logging{args.headless(), *log_dir, std::getenv(kLogFilterVariable),
                         [&app](const std::string& name, const nlohmann::json& payload) { app.events().emit(name, payload); }};
  if (auto r = setup_logging(logging); !r) {
    std::fprintf(stderr, "Cannot set up logging: %s\n", r.error().c_str());
    return 1;
  }
  register_commands(app);

  std::thread signals = start_signal_waiter(app);
  if (signals.joinable()) signals.detach();

  fw::IpcServer server(app, tivok_embedded_assets());
  if (auto r = server.start(); !r) {
    fw::log::error(kTarget, "Cannot start the interface server: {}", r.error());
    return 1;
  }
  if (display) {
    app.run_on_main_thread([&] {
      fw::gtk::WindowOptions main{"main", "Tivok Derizur", server.window_url("/"), 680, 570};
      if (auto r = fw::gtk::open_web_window(main); !r)
        fw::log::error(kTarget, "Cannot open the main window: {}", r.error());
    });
  } else {
    fw::log::info(kTarget, "No display: serving the interface at {}", server.url());
  }
  int code = app.main_loop().run();
  server.stop();
  fw::KvStore::flush_all();
  fw::log::clear_outputs();  // the interface output refers to `app`
  return code;
}

}  // namespace tivok
