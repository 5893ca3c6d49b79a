#include <gtk/gtk.h>
#include <libnotify/notify.h>
#include <spawn.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "fw/app.h"
#include "fw/kv_store.h"
#include "fw/log.h"
#include "fw/services.h"

extern char** environ;

namespace fw {
namespace fs = std::filesystem;
namespace {

constexpr const char* kTarget = "fw::plugins";

std::string exe_path() {
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return {};
  buf[n] = '\0';
  return buf;
}

// Desktop-entry quoting of one argument of Exec.
std::string desktop_quote(const std::string& arg) {
  std::string out = "\"";
  for (char c : arg) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') out += '\\';
    if (c == '%') out += '%';
    out += c;
  }
  return out + "\"";
}

class ServicePlugin : public Plugin {
 public:
  ServicePlugin(std::string name, std::function<Result<void>(App&)> init, bool available = true)
      : name_(std::move(name)), init_(std::move(init)), available_(available) {}
  std::string_view name() const override { return name_; }
  bool available() const override { return available_; }
  Result<void> init(App& app) override { return available_ && init_ ? init_(app) : Result<void>{}; }

 private:
  std::string name_;
  std::function<Result<void>(App&)> init_;
  bool available_;
};

}  // namespace

OsInfo read_os_info() {
  OsInfo info;
  struct utsname u {};
  if (::uname(&u) == 0) {
    info.version = u.release;
    info.arch = u.machine;
    info.hostname = u.nodename;
  }
  return info;
}

void ProcessControl::exit(int code) {
  KvStore::flush_all();
  app_.main_loop().quit(code);
}

Result<void> ProcessControl::restart(const std::vector<std::string>& argv) {
  std::string exe = exe_path();
  if (exe.empty()) return err("cannot find the running executable");
  KvStore::flush_all();
  std::vector<char*> args;
  args.push_back(exe.data());
  std::vector<std::string> copy(argv.begin() + (argv.empty() ? 0 : 1), argv.end());
  for (auto& a : copy) args.push_back(a.data());
  args.push_back(nullptr);
  ::execv(exe.c_str(), args.data());
  return err("cannot restart {}: {}", exe, std::strerror(errno));
}

Result<void> Opener::run(const std::string& arg) const {
  pid_t pid = 0;
  std::string program = program_;
  std::string a = arg;
  char* argv[] = {program.data(), a.data(), nullptr};
  int rc = ::posix_spawnp(&pid, program.c_str(), nullptr, nullptr, argv, environ);
  if (rc != 0) return err("cannot start {}: {}", program_, std::strerror(rc));
  int status = 0;
  if (::waitpid(pid, &status, 0) < 0) return err("{} did not finish: {}", program_, std::strerror(errno));
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    return err("{} could not open {}", program_, arg);
  return {};
}

Result<void> Opener::open_url(const std::string& url) const {
  static const char* const schemes[] = {"http://", "https://", "mailto:", "tel:"};
  bool allowed = false;
  for (const char* s : schemes) allowed |= url.rfind(s, 0) == 0;
  if (!allowed) return err("Refusing to open {}: only http, https, mailto and tel links are opened", url);
  return run(url);
}

Result<void> Opener::open_path(const fs::path& path) const {
  std::error_code ec;
  if (!fs::exists(path, ec)) return err("{} does not exist", path.string());
  return run(fs::absolute(path).string());
}

Notifier::Notifier(std::string app_name) { initialised_ = notify_init(app_name.c_str()); }
Notifier::~Notifier() {
  if (initialised_) notify_uninit();
}

Result<void> Notifier::show(const std::string& title, const std::string& body) const {
  if (!initialised_) return err("notifications are not available");
  NotifyNotification* n = notify_notification_new(title.c_str(), body.c_str(), nullptr);
  GError* e = nullptr;
  gboolean ok = notify_notification_show(n, &e);
  g_object_unref(n);
  if (!ok || e) {
    std::string msg = e ? e->message : "unknown error";
    if (e) g_error_free(e);
    return err("cannot show the notification: {}", msg);
  }
  return {};
}

Result<void> Clipboard::write_text(const std::string& text) const {
  GtkClipboard* cb = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
  if (!cb) return err("no clipboard");
  gtk_clipboard_set_text(cb, text.c_str(), static_cast<gint>(text.size()));
  gtk_clipboard_store(cb);
  return {};
}

Result<std::string> Clipboard::read_text() const {
  GtkClipboard* cb = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
  if (!cb) return err("no clipboard");
  gchar* text = gtk_clipboard_wait_for_text(cb);
  if (!text) return std::string();
  std::string out(text);
  g_free(text);
  return out;
}

Autostart::Autostart(fs::path config_home, std::string app_id, std::string app_name, fs::path exec)
    : config_home_(std::move(config_home)), app_id_(std::move(app_id)), app_name_(std::move(app_name)),
      exec_(std::move(exec)) {}

Autostart Autostart::for_current_user(std::string app_id, std::string app_name) {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  const char* home = std::getenv("HOME");
  fs::path config = (xdg && *xdg == '/') ? fs::path(xdg) : fs::path(home ? home : "/tmp") / ".config";
  return Autostart(config, std::move(app_id), std::move(app_name), exe_path());
}

fs::path Autostart::entry_path() const { return config_home_ / "autostart" / (app_id_ + ".desktop"); }

Result<void> Autostart::enable() const {
  std::error_code ec;
  fs::create_directories(entry_path().parent_path(), ec);
  if (ec) return err("cannot create {}: {}", entry_path().parent_path().string(), ec.message());
  fs::path tmp = entry_path();
  tmp += ".tmp";
  {
    std::ofstream out(tmp, std::ios::trunc);
    out << "[Desktop Entry]\nType=Application\nName=" << app_name_ << "\nExec=" << desktop_quote(exec_.string())
        << "\nX-GNOME-Autostart-enabled=true\nTerminal=false\n";
    if (!out) return err("cannot write {}", tmp.string());
  }
  fs::rename(tmp, entry_path(), ec);
  if (ec) return err("cannot write {}: {}", entry_path().string(), ec.message());
  return {};
}

Result<void> Autostart::disable() const {
  std::error_code ec;
  fs::remove(entry_path(), ec);
  if (ec) return err("cannot remove {}: {}", entry_path().string(), ec.message());
  return {};
}

bool Autostart::is_enabled() const {
  std::error_code ec;
  return fs::exists(entry_path(), ec);
}

std::unique_ptr<Plugin> make_os_plugin() {
  return std::make_unique<ServicePlugin>("os", [](App& app) -> Result<void> {
    app.manage(std::make_shared<OsInfo>(read_os_info()));
    return {};
  });
}

std::unique_ptr<Plugin> make_process_plugin() {
  return std::make_unique<ServicePlugin>("process", [](App& app) -> Result<void> {
    app.manage(std::make_shared<ProcessControl>(app));
    return {};
  });
}

std::unique_ptr<Plugin> make_opener_plugin() {
  return std::make_unique<ServicePlugin>("opener", [](App& app) -> Result<void> {
    app.manage(std::make_shared<Opener>());
    return {};
  });
}

std::unique_ptr<Plugin> make_notification_plugin(std::string app_name) {
  return std::make_unique<ServicePlugin>("notification", [app_name](App& app) -> Result<void> {
    app.manage(std::make_shared<Notifier>(app_name));
    return {};
  });
}

std::unique_ptr<Plugin> make_clipboard_plugin(bool display) {
  return std::make_unique<ServicePlugin>(
      "clipboard",
      [](App& app) -> Result<void> {
        app.manage(std::make_shared<Clipboard>());
        return {};
      },
      display);
}

std::unique_ptr<Plugin> make_autostart_plugin(std::string app_id, std::string app_name) {
  return std::make_unique<ServicePlugin>("autostart", [app_id, app_name](App& app) -> Result<void> {
    app.manage(std::make_shared<Autostart>(Autostart::for_current_user(app_id, app_name)));
    return {};
  });
}

}  // namespace fw
