// Global shortcuts through the desktop portal (org.freedesktop.portal.GlobalShortcuts): the chords
// are bound in a portal session, and the portal's Activated and Deactivated signals become the
// press and release of the chord's key. The portal shows only bound chords, never other keys.
#include <gio/gio.h>
#include <xkbcommon/xkbcommon.h>

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <set>

#include <fmt/format.h>

#include "base/log.h"
#include "platform/key_events.h"
#include "portal/portal_bus.h"
#include "portal/portal_request.h"

namespace platform::keys {
namespace {

constexpr const char* kLog = "platform::portal_shortcuts";
constexpr const char* kPortal = "org.freedesktop.portal.Desktop";
constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";
constexpr const char* kShortcuts = "org.freedesktop.portal.GlobalShortcuts";
constexpr const char* kSession = "org.freedesktop.portal.Session";
constexpr PortalWording kWording{"the desktop portal", "global shortcuts", "the shortcuts of {}"};

std::string shortcut_id(const Grab& g) { return fmt::format("tivok-{:x}-{:x}", g.keysym, g.mods); }

// The trigger in the notation the desktop portal takes, such as "CTRL+SHIFT+space".
std::string trigger_text(const Grab& g) {
  std::string t;
  if (g.mods & kControlMask) t += "CTRL+";
  if (g.mods & kMod1Mask) t += "ALT+";
  if (g.mods & kShiftMask) t += "SHIFT+";
  if (g.mods & kMod4Mask) t += "LOGO+";
  char name[64];
  if (xkb_keysym_get_name(g.keysym, name, sizeof name) > 0) t += name;
  return t;
}

class PortalTap final : public KeyTap {
 public:
  PortalTap(std::unique_ptr<PortalBus> bus, EventCallback on_event, EndCallback on_end)
      : bus_(std::move(bus)),
        requests_(*bus_, kShortcuts, kWording),
        on_event_(std::move(on_event)),
        on_end_(std::move(on_end)) {
    bus_->in_context([this] {
      g_signal_connect(bus_->connection(), "closed", G_CALLBACK(+[](GDBusConnection*, gboolean, GError*, gpointer self) {
                         auto* tap = static_cast<PortalTap*>(self);
                         if (tap->on_end_) tap->on_end_();
                       }),
                       this);
    });
  }

  ~PortalTap() override {
    close_session();
    bus_->stop();
    unwatch();
    g_signal_handlers_disconnect_by_data(bus_->connection(), this);
  }

  // A new session holds every chord: the portal binds a session's shortcuts once.
  fw::Result<void> grab(const Grab& chord) override {
    auto set = grabs_;
    if (std::find(set.begin(), set.end(), chord) == set.end()) set.push_back(chord);
    if (auto r = bind(set); !r) return r;
    grabs_ = std::move(set);
    return {};
  }

  fw::Result<void> ungrab(const Grab& chord) override {
    auto set = grabs_;
    set.erase(std::remove(set.begin(), set.end(), chord), set.end());
    if (set.empty()) {
      close_session();
      grabs_.clear();
      return {};
    }
    if (auto r = bind(set); !r) return r;
    grabs_ = std::move(set);
    return {};
  }

  fw::Result<void> create_session() {
    const std::string token = requests_.next_token("tivok");
    GVariantBuilder options;
    g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&options, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
    g_variant_builder_add(&options, "{sv}", "session_handle_token", g_variant_new_string(token.c_str()));
    auto answer = requests_.call("CreateSession", g_variant_new("(a{sv})", &options), token);
    if (!answer) return fw::err(answer.error());
    auto handle = session_handle(answer->get());
    if (!handle) return fw::err("the portal gave no session");
    watch(requests_.portal_owner());
    std::lock_guard lock(mu_);
    session_ = *handle;
    return {};
  }

 private:
  // The shortcut signals of the portal's own name: another client of the bus that sends them on
  // the portal's path, or straight to us, is not heard. A portal that started anew has a new name.
  void watch(const std::string& owner) {
    if (owner.empty() || owner == watched_) return;
    unwatch();
    bus_->in_context([&] {
      for (const char* name : {"Activated", "Deactivated"})
        subs_.push_back(g_dbus_connection_signal_subscribe(bus_->connection(), owner.c_str(), kShortcuts, name,
                                                           kPortalPath, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
                                                           &PortalTap::on_shortcut, this, nullptr));
    });
    watched_ = owner;
  }

  void unwatch() {
    for (guint s : subs_) g_dbus_connection_signal_unsubscribe(bus_->connection(), s);
    subs_.clear();
    watched_.clear();
  }

  fw::Result<void> bind(const std::vector<Grab>& set) {
    retire_session();
    if (auto r = create_session(); !r) return r;
    GVariantBuilder shortcuts;
    g_variant_builder_init(&shortcuts, G_VARIANT_TYPE("a(sa{sv})"));
    for (const auto& g : set) {
      GVariantBuilder props;
      g_variant_builder_init(&props, G_VARIANT_TYPE_VARDICT);
      const std::string trigger = trigger_text(g);
      g_variant_builder_add(&props, "{sv}", "description", g_variant_new_string(trigger.c_str()));
      g_variant_builder_add(&props, "{sv}", "preferred_trigger", g_variant_new_string(trigger.c_str()));
      g_variant_builder_add(&shortcuts, "(sa{sv})", shortcut_id(g).c_str(), &props);
    }
    const std::string token = requests_.next_token("tivok");
    GVariantBuilder options;
    g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&options, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
    std::string session;
    {
      std::lock_guard lock(mu_);
      session = session_;
    }
    auto answer = requests_.call("BindShortcuts",
                                 g_variant_new("(oa(sa{sv})sa{sv})", session.c_str(), &shortcuts, "", &options), token);
    if (!answer) return fw::err(answer.error());
    std::lock_guard lock(mu_);
    bound_.clear();
    for (const auto& g : set) bound_[shortcut_id(g)] = g;
    return {};
  }

  void close_session() {
    std::string session;
    std::vector<std::string> draining;
    {
      std::lock_guard lock(mu_);
      session = std::exchange(session_, {});
      bound_.clear();
      held_.clear();
      for (const auto& [path, chords] : draining_) draining.push_back(path);
      draining_.clear();
    }
    draining.push_back(session);
    for (const auto& path : draining) {
      if (path.empty()) continue;
      GVariant* r = g_dbus_connection_call_sync(bus_->connection(), kPortal, path.c_str(), kSession, "Close", nullptr,
                                                nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
      if (r) g_variant_unref(r);
    }
  }

  // The session makes way for a new one. A chord of it that is held now keeps it open until the
  // chord's release, which only this session will report: a push-to-talk held while the chords
  // change (the cancel key bound during a recording) still ends.
  void retire_session() {
    std::string session;
    {
      std::lock_guard lock(mu_);
      if (!held_.empty() && !session_.empty()) {
        auto& keep = draining_[session_];
        for (const auto& id : held_) keep[id] = bound_[id];
        session_.clear();
        bound_.clear();
        held_.clear();
        return;
      }
      session = std::exchange(session_, {});
      bound_.clear();
      held_.clear();
    }
    close_path_async(session);
  }

  void close_path_async(const std::string& path) {
    if (path.empty()) return;
    g_dbus_connection_call(bus_->connection(), kPortal, path.c_str(), kSession, "Close", nullptr, nullptr,
                           G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr, nullptr);
  }

  static void on_shortcut(GDBusConnection*, const char*, const char*, const char*, const char* signal, GVariant* params,
                          gpointer self) {
    auto* tap = static_cast<PortalTap*>(self);
    if (!g_variant_is_of_type(params, G_VARIANT_TYPE("(osta{sv})"))) {
      fw::log::warn(kLog, "the desktop portal sent {} with {} in place of (osta{{sv}}); ignored", signal,
                    g_variant_get_type_string(params));
      return;
    }
    const char* session = nullptr;
    const char* id = nullptr;
    guint64 timestamp = 0;
    g_variant_get(params, "(&o&st@a{sv})", &session, &id, &timestamp, nullptr);
    const bool press = std::string(signal) == "Activated";
    Grab g;
    std::string done;  // a retired session whose last held chord was let go
    {
      std::lock_guard lock(tap->mu_);
      if (tap->session_ == session) {
        auto it = tap->bound_.find(id);
        if (it == tap->bound_.end()) return;
        g = it->second;
        if (press)
          tap->held_.insert(id);
        else
          tap->held_.erase(id);
      } else {
        // A retired session reports only the release of a chord held when it was retired.
        auto old = tap->draining_.find(session);
        if (press || old == tap->draining_.end()) return;
        auto it = old->second.find(id);
        if (it == old->second.end()) return;
        g = it->second;
        old->second.erase(it);
        if (old->second.empty()) {
          done = old->first;
          tap->draining_.erase(old);
        }
      }
    }
    if (!done.empty()) tap->close_path_async(done);
    RawEvent e;
    e.kind = press ? RawKind::KeyDown : RawKind::KeyUp;
    e.keysym = g.keysym;
    e.mods = g.mods;
    tap->on_event_(e);
  }

  std::unique_ptr<PortalBus> bus_;
  PortalRequest requests_;
  EventCallback on_event_;
  EndCallback on_end_;
  std::vector<guint> subs_;  // the shortcut signals of `watched_`, the portal's unique name
  std::string watched_;
  std::vector<Grab> grabs_;  // the chords bound now (the caller changes them one at a time)

  std::mutex mu_;
  std::string session_;
  std::map<std::string, Grab> bound_;  // shortcut id -> chord, of the session now open
  std::set<std::string> held_;         // ids of that session activated and not yet deactivated
  // Retired sessions kept open for the release of their held chords: session -> id -> chord.
  std::map<std::string, std::map<std::string, Grab>> draining_;
};

class PortalShortcutSource final : public KeyEventSource {
 public:
  fw::Result<std::unique_ptr<KeyTap>> open(EventCallback on_event, EndCallback on_end) override {
    auto bus = PortalBus::open("the shortcuts portal");
    if (!bus) return fw::err(bus.error());
    auto tap = std::make_unique<PortalTap>(std::move(*bus), std::move(on_event), std::move(on_end));
    // A session proves that the portal has the interface and answers.
    if (auto r = tap->create_session(); !r) return fw::err(r.error());
    fw::log::info(kLog, "global shortcuts through the desktop portal");
    return std::unique_ptr<KeyTap>(std::move(tap));
  }
  // The compositor keeps the portal's shortcuts working whoever holds the keyboard.
  bool keyboard_grabbed_elsewhere() override { return false; }
};

}  // namespace

std::shared_ptr<KeyEventSource> make_portal_shortcut_source() { return std::make_shared<PortalShortcutSource>(); }

}  // namespace platform::keys
