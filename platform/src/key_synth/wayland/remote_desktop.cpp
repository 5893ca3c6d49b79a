// Key synthesis through the desktop portal's remote desktop (org.freedesktop.portal.RemoteDesktop),
// for compositors without a virtual keyboard protocol (GNOME): one session with the keyboard
// device, started once; named keys go as evdev key codes, typed text as keysyms, which the
// compositor places on keys of its own layout.
#include <gio/gio.h>
#include <xkbcommon/xkbcommon.h>

#include <memory>
#include <mutex>
#include <set>

#include <fmt/format.h>

#include "base/log.h"
#include "base/utf8.h"
#include "key_events/wayland/compositor_keymap.h"
#include "keymap.h"
#include "platform/key_synth.h"
#include "portal/portal_bus.h"
#include "portal/portal_request.h"

namespace platform {
namespace {

constexpr const char* kLog = "platform::remote_desktop";
constexpr const char* kPortal = "org.freedesktop.portal.Desktop";
constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";
constexpr const char* kRemoteDesktop = "org.freedesktop.portal.RemoteDesktop";
constexpr const char* kSession = "org.freedesktop.portal.Session";
// A bit in the portal's device mask, used both to ask for the keyboard and to check what was
// granted.
constexpr uint32_t kKeyboardDevice = 1;
constexpr PortalWording kWording{"the remote desktop portal", "remote desktop keyboard",
                                 "the remote control of the keyboard ({})"};

// evdev key codes (linux/input-event-codes.h) of the named keys.
constexpr int32_t kLeftCtrl = 29, kLeftShift = 42, kEnter = 28, kInsert = 110, kLeftMeta = 125;

// Takes ownership of `error` and frees it, so the message is copied out first; a null `error`
// gives `otherwise`.
std::string error_text(GError* error, const char* otherwise) {
  std::string text = error ? error->message : otherwise;
  if (error) g_error_free(error);
  return text;
}

// Holds one portal session for its whole life. start must succeed before keys are sent; after
// that, key and text both go through notify, which refuses once on_closed has marked the session
// ended. Key codes are tracked in held_ so that the destructor can let them go.
class RemoteDesktopSynth final : public KeySynth {
 public:
  explicit RemoteDesktopSynth(std::unique_ptr<PortalBus> bus)
      : bus_(std::move(bus)), requests_(*bus_, kRemoteDesktop, kWording) {}

  ~RemoteDesktopSynth() override {
    if (started_) {
      // Iterates over a copy because notify erases each released code from held_. The releases go
      // out before Close, while the session still takes keys.
      for (int32_t code : std::set<int32_t>(held_)) (void)notify("NotifyKeyboardKeycode", code, false);
      GVariant* r = g_dbus_connection_call_sync(bus_->connection(), kPortal, session_.c_str(), kSession, "Close",
                                                nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
      if (r) g_variant_unref(r);
    }
    bus_->stop();
    if (closed_sub_) g_dbus_connection_signal_unsubscribe(bus_->connection(), closed_sub_);
    if (layout_) xkb_keymap_unref(layout_);
  }

  // CreateSession, SelectDevices (the keyboard), Start: the session takes keys from then on.
  fw::Result<void> start() {
    // The same token names the request and the session, which are separate objects on the bus.
    std::string token = requests_.next_token("tivok_rd");
    GVariantBuilder options;
    g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&options, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
    g_variant_builder_add(&options, "{sv}", "session_handle_token", g_variant_new_string(token.c_str()));
    auto created = requests_.call("CreateSession", g_variant_new("(a{sv})", &options), token);
    if (!created) return fw::err(created.error());
    auto handle = session_handle(created->get());
    if (!handle) return fw::err("the remote desktop portal gave no session");
    session_ = *handle;
    // The session's end as the portal itself tells it, on the session's own path.
    const std::string owner = requests_.portal_owner();
    // GDBus delivers a signal in the main context that was the thread's default when subscribing,
    // so subscribing inside in_context settles where on_closed runs. It is done before Start, so a
    // session that ends during the later steps is noticed too.
    bus_->in_context([&] {
      closed_sub_ = g_dbus_connection_signal_subscribe(bus_->connection(), owner.c_str(), kSession, "Closed",
                                                       session_.c_str(), nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
                                                       &RemoteDesktopSynth::on_closed, this, nullptr);
    });

    token = requests_.next_token("tivok_rd");
    // g_variant_new consumed the builder in the previous call, so it is initialised again for each
    // request.
    g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&options, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
    g_variant_builder_add(&options, "{sv}", "types", g_variant_new_uint32(kKeyboardDevice));
    auto selected = requests_.call("SelectDevices", g_variant_new("(oa{sv})", session_.c_str(), &options), token);
    if (!selected) return fw::err(selected.error());

    token = requests_.next_token("tivok_rd");
    g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&options, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
    auto started = requests_.call("Start", g_variant_new("(osa{sv})", session_.c_str(), "", &options), token);
    if (!started) return fw::err(started.error());
    // Stays 0 if the answer has no "devices" entry, which then counts as no keyboard granted.
    uint32_t devices = 0;
    g_variant_lookup(started->get(), "devices", "u", &devices);
    // Set before the device check: the session runs even when the keyboard was not granted, and
    // the destructor closes it only if this is set.
    started_ = true;
    if (!(devices & kKeyboardDevice)) return fw::err("the remote desktop portal granted no keyboard");
    return {};
  }

  fw::Result<void> key(SynthKey k, KeyDirection direction) override {
    int32_t code = 0;
    switch (k.name) {
      case SynthKey::Name::Command:
      case SynthKey::Name::Control: code = kLeftCtrl; break;
      case SynthKey::Name::Shift: code = kLeftShift; break;
      case SynthKey::Name::Return: code = kEnter; break;
      case SynthKey::Name::Insert: code = kInsert; break;
      case SynthKey::Name::Meta: code = kLeftMeta; break;
      // The portal wants evdev codes, which are 8 lower: raw 55 becomes 47, the V key. A raw code
      // of 8 or less ends in the error below.
      case SynthKey::Name::Raw: code = static_cast<int32_t>(k.code) - 8; break;  // xkb key codes
    }
    if (code <= 0) return fw::err("the keyboard has no key for this key");
    // A direction that is neither Press nor Release passes both tests and sends a full stroke,
    // down then up. If the press is refused, no release follows.
    if (direction != KeyDirection::Release)
      if (auto r = notify("NotifyKeyboardKeycode", code, true); !r) return r;
    if (direction != KeyDirection::Press)
      if (auto r = notify("NotifyKeyboardKeycode", code, false); !r) return r;
    return {};
  }

  fw::Result<void> text(const std::string& utf8) override {
    if (!fw::is_valid_utf8(utf8)) return fw::err("the text is not valid UTF-8");
    // The whole text is turned into keysyms before the first one is sent, so a character that no
    // key can type fails the call with nothing typed.
    std::vector<uint32_t> syms;
    for (char32_t c : fw::decode_utf8(utf8)) {
      const uint32_t sym = wayland::keysym_for(c);
      if (sym == 0) return fw::err("no key can type U+{:04X}", static_cast<uint32_t>(c));
      syms.push_back(sym);
    }
    // A refusal part way ends the call at once; the characters already sent stay typed.
    for (uint32_t sym : syms) {
      if (auto r = notify("NotifyKeyboardKeysym", static_cast<int32_t>(sym), true); !r) return r;
      if (auto r = notify("NotifyKeyboardKeysym", static_cast<int32_t>(sym), false); !r) return r;
    }
    return {};
  }

  // The portal does not say which layout the compositor uses: its seat's keymap does, and where
  // it cannot be read, the one xkbcommon is configured with (XKB_DEFAULT_LAYOUT and its
  // siblings, US otherwise).
  fw::Result<uint16_t> keycode_for_character(char ch) override {
    // The layout is loaded on first use and kept until the destructor, so later calls search the
    // same keymap. If loading fails, the next call tries again.
    if (!layout_) {
      xkb_context* ctx = xkb_context_new(XKB_CONTEXT_NO_FLAGS);
      if (ctx) {
        if (auto seat = keys::compositor_keymap())
          layout_ = xkb_keymap_new_from_string(ctx, seat->c_str(), XKB_KEYMAP_FORMAT_TEXT_V1, XKB_KEYMAP_COMPILE_NO_FLAGS);
        // Reached both when the seat's keymap cannot be read and when it does not compile.
        if (!layout_) layout_ = xkb_keymap_new_from_names(ctx, nullptr, XKB_KEYMAP_COMPILE_NO_FLAGS);
        // The keymap keeps its own reference to the context, so this one can be dropped.
        xkb_context_unref(ctx);
      }
    }
    if (!layout_) return fw::err("could not map Ctrl+{}: no keyboard layout", ch);
    // Keysyms of Latin-1 characters equal their codes; the unsigned cast keeps those above 0x7f
    // from turning negative. Lower case is used because the search looks at the unshifted level,
    // so 'V' and 'v' give the same key.
    const uint32_t want = xkb_keysym_to_lower(static_cast<unsigned char>(ch));
    for (xkb_keycode_t code = xkb_keymap_min_keycode(layout_); code <= xkb_keymap_max_keycode(layout_); ++code) {
      const xkb_keysym_t* syms = nullptr;
      // Looks only at the first layout and its first level. On a US layout 'v' is found at code
      // 55; a key without symbols there gives n = 0 and is passed over.
      const int n = xkb_keymap_key_get_syms_by_level(layout_, code, 0, 0, &syms);
      for (int i = 0; i < n; ++i)
        if (syms[i] == want && code <= 0xffff) return static_cast<uint16_t>(code);
    }
    return fw::err("could not map Ctrl+{} in the current keyboard layout", ch);
  }

  // Only the keys this engine holds are known here.
  fw::Result<bool> modifiers_down() override {
    // held_ has evdev codes, so it is compared with the evdev constants and not with xkb codes.
    for (int32_t code : held_)
      if (code == kLeftCtrl || code == kLeftShift || code == kLeftMeta) return true;
    return false;
  }

  // These are xkb key codes, as key expects for Raw: evdev 47 and 46 plus 8.
  uint16_t ansi_v_keycode() const override { return 55; }
  uint16_t ansi_c_keycode() const override { return 54; }

 private:
  fw::Result<void> notify(const char* method, int32_t value, bool down) {
    {
      // The lock covers only the flag and is dropped before the blocking call below, so on_closed
      // never has to wait for the portal's answer.
      std::lock_guard lock(mu_);
      if (closed_) return fw::err("{}: the desktop closed the remote desktop session", kCannotPasteHere);
    }
    GVariantBuilder options;
    g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
    GError* error = nullptr;
    // Waits for each answer before returning, so a sequence of keys reaches the portal in order
    // and a refusal is reported for the very key that caused it.
    GVariant* r = g_dbus_connection_call_sync(
        bus_->connection(), kPortal, kPortalPath, kRemoteDesktop, method,
        g_variant_new("(oa{sv}iu)", session_.c_str(), &options, value, down ? 1u : 0u), nullptr,
        G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
    if (!r) return fw::err("the remote desktop portal refused a key: {}", error_text(error, "no answer"));
    g_variant_unref(r);
    // Recorded only after the portal accepted the key. Keysyms are left out: their values are not
    // key codes, and the destructor would release them as such.
    if (std::string(method) == "NotifyKeyboardKeycode") {
      if (down) held_.insert(value);
      else held_.erase(value);
    }
    return {};
  }

  static void on_closed(GDBusConnection*, const char*, const char* path, const char*, const char*, GVariant*,
                        gpointer self) {
    // `self` is a plain pointer, so the subscription must not outlive the object; the destructor
    // removes it.
    auto* s = static_cast<RemoteDesktopSynth*>(self);
    std::lock_guard lock(s->mu_);
    if (s->session_ == path) s->closed_ = true;
  }

  // Declared before requests_, which is built from it and must be destroyed first.
  std::unique_ptr<PortalBus> bus_;
  PortalRequest requests_;
  guint closed_sub_ = 0;
  std::string session_;  // written by start, before any key
  bool started_ = false;
  std::set<int32_t> held_;  // evdev codes pressed here and not yet released
  xkb_keymap* layout_ = nullptr;

  // Guards closed_, which on_closed sets and notify reads. session_ is set before the subscription
  // exists and does not change afterwards.
  std::mutex mu_;
  bool closed_ = false;
};

}  // namespace

fw::Result<std::unique_ptr<KeySynth>> make_portal_key_synth() {
  auto bus = PortalBus::open("the remote desktop portal");
  if (!bus) return fw::err(bus.error());
  auto synth = std::make_unique<RemoteDesktopSynth>(std::move(*bus));
  // On failure the synth is destroyed here, and its destructor undoes whatever part of start was
  // reached, going by started_ and closed_sub_.
  if (auto r = synth->start(); !r) return fw::err(r.error());
  fw::log::info(kLog, "keys through the remote desktop portal");
  return std::unique_ptr<KeySynth>(std::move(synth));
}

}  // namespace platform
