#pragma once
// A private connection to the session bus for talking to the desktop portal, with a thread of its
// own that runs the connection's signal handlers (the portal's answers, its session signals).
#include <gio/gio.h>

#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "base/result.h"

namespace platform {

class PortalBus {
 public:
  // `what` names the user of the bus in the error ("the shortcuts portal").
  static fw::Result<std::unique_ptr<PortalBus>> open(const char* what);
  ~PortalBus();
  PortalBus(const PortalBus&) = delete;
  PortalBus& operator=(const PortalBus&) = delete;

  GDBusConnection* connection() const { return bus_; }
  // The connection's unique name as request object paths spell it ("1_42" for ":1.42").
  const std::string& sender() const { return sender_; }
  // The unique name of the desktop portal's owner, started when it has none yet: signals are taken
  // from that name alone. The error says the portal is missing (in the words of portal_missing,
  // with `feature` and `interface`) or why the bus did not say.
  fw::Result<std::string> portal_owner(const char* feature, const char* interface);
  // Runs `f` on the bus thread and waits for it: signals subscribed in `f` are delivered there.
  void in_context(const std::function<void()>& f);
  // Ends the bus thread; no handler runs after it returns. The destructor does it too.
  void stop();

 private:
  explicit PortalBus(GDBusConnection* bus);

  GDBusConnection* bus_;
  std::string sender_;
  GMainContext* ctx_;
  GMainLoop* loop_;
  std::thread thread_;
};

}  // namespace platform
