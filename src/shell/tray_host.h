#pragma once
// Whether the desktop shows tray icons at all: without a panel that hosts them, a hidden window
// has no way back.
#include <string>

namespace tivok {

// A StatusNotifierItem host registered with the watcher on the session bus, or an XEmbed tray
// manager owning the display's system-tray selection. Asks without starting any bus service.
bool tray_host_present();

// The session bus's answer alone, for `bus_address` (a D-Bus address).
bool status_notifier_host_registered(const std::string& bus_address);

}  // namespace tivok
