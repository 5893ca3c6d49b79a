#pragma once
// Calls to the desktop portal whose answer comes later: the method returns the path of a request
// object (org.freedesktop.portal.Request) named after the caller and a token of its own, and the
// answer is that object's Response signal, with a code (0 done, 1 declined by the user, 2 failed)
// and the results. One PortalRequest makes such calls to one interface of the portal.
#include <gio/gio.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/result.h"
#include "portal/portal_bus.h"

namespace platform {

struct VariantUnref {
  void operator()(GVariant* v) const { g_variant_unref(v); }
};
using VariantPtr = std::unique_ptr<GVariant, VariantUnref>;

// The "session_handle" of a CreateSession answer (a string, or an object path in newer portals);
// none when it is missing, of another type, or not an object path's text.
std::optional<std::string> session_handle(GVariant* results);

// The words of a failed request.
struct PortalWording {
  const char* portal;    // who answers: "the desktop portal"
  const char* feature;   // what it would give, when it lacks the interface: "global shortcuts"
  const char* declined;  // what the user declined, "{}" the method: "the shortcuts of {}"
};

class PortalRequest {
 public:
  // How long an answer may take: the portal may ask the user first.
  static constexpr std::chrono::seconds kAnswerBound{120};

  // Answers arrive on the bus thread. `bus` outlives this object and is stopped before it is
  // destroyed.
  PortalRequest(PortalBus& bus, const char* interface, PortalWording wording,
                std::chrono::milliseconds bound = kAnswerBound);
  ~PortalRequest();
  PortalRequest(const PortalRequest&) = delete;
  PortalRequest& operator=(const PortalRequest&) = delete;

  // A token no earlier request of this object used, for the "handle_token" option.
  std::string next_token(const char* prefix);
  // Calls `method` with `args` (whose options hold "handle_token" = `token`) and waits for its
  // answer: the results when the code is 0, else why not. Only the portal's own Response on the
  // request's own path is the answer; what other clients send is not heard.
  fw::Result<VariantPtr> call(const char* method, GVariant* args, const std::string& token);
  // The portal's unique name at the last call, for subscribing to its other signals.
  std::string portal_owner();

 private:
  struct Answer {
    uint32_t code = 2;
    VariantPtr results;
  };
  static void on_response(GDBusConnection*, const char*, const char* path, const char*, const char*, GVariant* params,
                          gpointer self);

  PortalBus& bus_;
  std::string interface_;
  PortalWording wording_;
  std::chrono::milliseconds bound_;
  guint subscribe(const std::string& owner, const std::string& path);
  void unsubscribe(guint id);
  int token_ = 0;
  std::string owner_;

  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, std::optional<Answer>> answers_;  // request path -> its answer, once there
};

}  // namespace platform
