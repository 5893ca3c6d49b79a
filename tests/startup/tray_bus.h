#pragma once
// The real executable's tray item on its private session bus: finding the connection that serves
// it, reading the menu's layout and clicking items by label, all with gdbus.
#include <sys/types.h>

#include <filesystem>
#include <regex>
#include <string>
#include <utility>

#include "desktop_session.h"
#include "temp_dir.h"

namespace startup_test {

class TrayBus {
 public:
  static constexpr const char* kItem = "/org/ayatana/NotificationItem/tivok_derizur";

  // `bus_file` holds the session bus address once the session runs.
  explicit TrayBus(std::filesystem::path bus_file) : bus_file_(std::move(bus_file)) {}

  std::string bus() const { return "DBUS_SESSION_BUS_ADDRESS='" + slurp(bus_file_) + "' "; }
  std::pair<int, std::string> gdbus(const std::string& args) const { return sh(bus() + "gdbus " + args + " 2>&1"); }

  // The unique name of the process `app`'s connection that serves the tray item (it has more than
  // one), or empty; remembered for the calls below.
  std::string find(pid_t app) {
    name.clear();
    auto names = gdbus("call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus --method "
                       "org.freedesktop.DBus.ListNames").second;
    std::regex unique("':[0-9]+\\.[0-9]+'");
    for (auto it = std::sregex_iterator(names.begin(), names.end(), unique); it != std::sregex_iterator(); ++it) {
      std::string candidate = it->str().substr(1, it->str().size() - 2);
      auto pid = gdbus("call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus --method "
                       "org.freedesktop.DBus.GetConnectionUnixProcessID " + candidate).second;
      if (pid != "(uint32 " + std::to_string(app) + ",)") continue;
      auto item = sh(bus() + "timeout 10 gdbus introspect --session --dest " + candidate + " --object-path " + kItem +
                     " 2>&1");
      if (item.first == 0 && item.second.find("org.kde.StatusNotifierItem") != std::string::npos) {
        name = candidate;
        break;
      }
    }
    return name;
  }
  std::string introspect() const {
    return gdbus("introspect --session --dest " + name + " --object-path " + kItem).second;
  }
  std::string layout() const {
    return gdbus("call --session --dest " + name + " --object-path " + kItem +
                 "/Menu --method com.canonical.dbusmenu.GetLayout 0 'int32 -1' '@as []'").second;
  }
  // The dbusmenu id of the item with this label, or -1.
  int item_id(const std::string& label) const {
    std::smatch m;
    const std::string l = layout();
    std::regex re("\\((\\d+), \\{[^}]*'label': <'" + std::regex_replace(label, std::regex("[.]"), "\\.") + "'>");
    return std::regex_search(l, m, re) ? std::stoi(m[1]) : -1;
  }
  // Clicks the item; the exit status and output of gdbus, or -1 when no item has the label.
  std::pair<int, std::string> click(const std::string& label) const {
    const int id = item_id(label);
    if (id <= 0) return {-1, label + " not in " + layout()};
    return gdbus("call --session --dest " + name + " --object-path " + std::string(kItem) +
                 "/Menu --method com.canonical.dbusmenu.Event " + std::to_string(id) + " clicked '<0>' 0");
  }

  std::string name;

 private:
  std::filesystem::path bus_file_;
};

}  // namespace startup_test
