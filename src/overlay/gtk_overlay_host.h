#pragma once
// The overlay window as a GTK/WebKitGTK floating panel on the interface's overlay page.
#include <memory>
#include <string>

#include "overlay/recording_overlay.h"

namespace tivok {

// `token` goes into the overlay's own cookie store as "tivok_token" before its page loads; empty:
// none.
std::shared_ptr<OverlayHost> make_gtk_overlay_host(std::string page_url, std::string token = {});

}  // namespace tivok
