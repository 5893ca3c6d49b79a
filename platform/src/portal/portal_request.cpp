#include "portal/portal_request.h"

#include <fmt/format.h>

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
  return std::string(g_variant_get_string(handle.get(), nullptr));
}

PortalRequest::PortalRequest(PortalBus& bus, const char* interface, PortalWording wording,
                             std::chrono::milliseconds bound)
    : bus_(bus), interface_(interface), wording_(wording), bound_(bound) {
  bus_.in_context([&] {
    subscription_ = g_dbus_connection_signal_subscribe(bus_.connection(), nullptr, kRequest, "Response", nullptr,
                                                       nullptr, G_DBUS_SIGNAL_FLAGS_NONE, &PortalRequest::on_response,
                                                       this, nullptr);
  });
}

PortalRequest::~PortalRequest() { g_dbus_connection_signal_unsubscribe(bus_.connection(), subscription_); }

std::string PortalRequest::next_token(const char* prefix) {
  std::lock_guard lock(mu_);
  return fmt::format("{}{}", prefix, ++token_);
}

fw::Result<VariantPtr> PortalRequest::call(const char* method, GVariant* args, const std::string& token) {
  // The request object's path is known before the call, so an answer that comes before the
  // call's own reply is not missed.
  const std::string path = fmt::format("{}/request/{}/{}", kPortalPath, bus_.sender(), token);
  {
    std::lock_guard lock(mu_);
    answers_[path] = std::nullopt;
  }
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
  g_variant_unref(reply);
  std::unique_lock lock(mu_);
  if (!cv_.wait_for(lock, bound_, [&] { return answers_[path].has_value(); })) {
    answers_.erase(path);
    return fw::err("{} did not answer {}", wording_.portal, method);
  }
  const uint32_t code = answers_[path]->code;
  VariantPtr results = std::move(answers_[path]->results);
  answers_.erase(path);
  if (code == 1) return fw::err("the user declined {}", fmt::format(fmt::runtime(wording_.declined), method));
  if (code != 0) return fw::err("{} failed {}", wording_.portal, method);
  return results;
}

void PortalRequest::on_response(GDBusConnection*, const char*, const char* path, const char*, const char*,
                                GVariant* params, gpointer self) {
  auto* r = static_cast<PortalRequest*>(self);
  if (!g_variant_is_of_type(params, G_VARIANT_TYPE("(ua{sv})"))) return;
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
