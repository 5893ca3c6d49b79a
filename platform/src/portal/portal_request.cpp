#include "portal/portal_request.h"

#include <fmt/format.h>

#include "base/log.h"
#include "portal/portal_error.h"

namespace platform {
namespace {

constexpr const char* kPortal = "org.freedesktop.portal.Desktop";
constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";
constexpr const char* kRequest = "org.freedesktop.portal.Request";

}  // namespace

std::optional<std::string> session_handle(GVariant* results) {
  VariantPtr handle(g_variant_lookup_value(results, "session_handle", nullptr));
  if (!handle || !(g_variant_is_of_type(handle.get(), G_VARIANT_TYPE_STRING) ||
                   g_variant_is_of_type(handle.get(), G_VARIANT_TYPE_OBJECT_PATH)))
    return std::nullopt;
  const char* text = g_variant_get_string(handle.get(), nullptr);
  if (!g_variant_is_object_path(text)) return std::nullopt;
  return std::string(text);
}

PortalRequest::PortalRequest(PortalBus& bus, const char* interface, PortalWording wording,
                             std::chrono::milliseconds bound)
    : bus_(bus), interface_(interface), wording_(wording), bound_(bound) {}

PortalRequest::~PortalRequest() = default;

guint PortalRequest::subscribe(const std::string& owner, const std::string& path) {
  guint id = 0;
  bus_.in_context([&] {
    id = g_dbus_connection_signal_subscribe(bus_.connection(), owner.c_str(), kRequest, "Response", path.c_str(),
                                            nullptr, G_DBUS_SIGNAL_FLAGS_NONE, &PortalRequest::on_response, this,
                                            nullptr);
  });
  return id;
}

void PortalRequest::unsubscribe(guint id) {
  if (id) g_dbus_connection_signal_unsubscribe(bus_.connection(), id);
}

std::string PortalRequest::portal_owner() {
  std::lock_guard lock(mu_);
  return owner_;
}

std::string PortalRequest::next_token(const char* prefix) {
  std::lock_guard lock(mu_);
  return fmt::format("{}{}", prefix, ++token_);
}

fw::Result<VariantPtr> PortalRequest::call(const char* method, GVariant* args, const std::string& token) {
  // The request object's path is known before the call, so an answer that comes before the
  // call's own reply is not missed.
  auto owner = bus_.portal_owner(wording_.feature, interface_.c_str());
  if (!owner) return fw::err("{}", owner.error());
  const std::string path = fmt::format("{}/request/{}/{}", kPortalPath, bus_.sender(), token);
  {
    std::lock_guard lock(mu_);
    answers_[path] = std::nullopt;
    owner_ = *owner;
  }
  struct Subscription {
    PortalRequest* self;
    guint id;
    ~Subscription() { self->unsubscribe(id); }
  } subscription{this, subscribe(*owner, path)};
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(bus_.connection(), kPortal, kPortalPath, interface_.c_str(), method,
                                                args, G_VARIANT_TYPE("(o)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
                                                &error);
  if (!reply) {
    const auto missing = portal_missing(error, wording_.feature, interface_.c_str());
    const std::string text = error ? error->message : "no answer";
    if (error) g_error_free(error);
    std::lock_guard lock(mu_);
    answers_.erase(path);
    if (missing) return fw::err("{}", *missing);
    return fw::err("{} refused {}: {}", wording_.portal, method, text);
  }
  const char* handle = nullptr;
  g_variant_get(reply, "(&o)", &handle);
  const bool elsewhere = path != handle;
  const std::string answered_at = handle;
  g_variant_unref(reply);
  // A portal older than the token's path answers on the path it returned.
  std::optional<Subscription> moved;
  if (elsewhere) {
    {
      std::lock_guard lock(mu_);
      answers_[answered_at] = std::nullopt;
    }
    moved.emplace(this, subscribe(*owner, answered_at));
  }
  std::unique_lock lock(mu_);
  const auto answered = [&] { return answers_[path].has_value() || (elsewhere && answers_[answered_at].has_value()); };
  if (!cv_.wait_for(lock, bound_, answered)) {
    answers_.erase(answered_at);
    answers_.erase(path);
    return fw::err("{} did not answer {}", wording_.portal, method);
  }
  const std::string& at = answers_[path].has_value() ? path : answered_at;
  const uint32_t code = answers_[at]->code;
  VariantPtr results = std::move(answers_[at]->results);
  answers_.erase(path);
  answers_.erase(answered_at);
  if (code == 1) return fw::err("the user declined {}", fmt::format(fmt::runtime(wording_.declined), method));
  if (code != 0) return fw::err("{} failed {}", wording_.portal, method);
  return results;
}

void PortalRequest::on_response(GDBusConnection*, const char*, const char* path, const char*, const char*,
                                GVariant* params, gpointer self) {
  auto* r = static_cast<PortalRequest*>(self);
  if (!g_variant_is_of_type(params, G_VARIANT_TYPE("(ua{sv})"))) {
    fw::log::warn("platform::portal", "the desktop portal answered at {} with {} in place of (ua{{sv}}); ignored", path,
                  g_variant_get_type_string(params));
    return;
  }
  std::lock_guard lock(r->mu_);
  auto it = r->answers_.find(path);
  if (it == r->answers_.end() || it->second) return;
  Answer a;
  GVariant* results = nullptr;
  g_variant_get(params, "(u@a{sv})", &a.code, &results);
  a.results.reset(results);
  it->second = std::move(a);
  r->cv_.notify_all();
}

}  // namespace platform
