// Key synthesis through the desktop portal's remote desktop (org.freedesktop.portal.RemoteDesktop),
// for compositors without a virtual keyboard protocol (GNOME): one session with the keyboard
// device, started once; named keys go as evdev key codes, typed text as keysyms, which the
// compositor places on keys of its own layout.
#include <gio/gio.h>
#include <xkbcommon/xkbcommon.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "base/log.h"
#include "base/utf8.h"
#include "keymap.h"
#include "platform/key_synth.h"
#include "portal/portal_error.h"

namespace platform {
namespace {

constexpr const char* kLog = "platform::remote_desktop";
constexpr const char* kPortal = "org.freedesktop.portal.Desktop";
constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";
constexpr const char* kRemoteDesktop = "org.freedesktop.portal.RemoteDesktop";
constexpr const char* kRequest = "org.freedesktop.portal.Request";
constexpr const char* kSession = "org.freedesktop.portal.Session";
constexpr uint32_t kKeyboardDevice = 1;
// Start may wait for the user to allow the remote control.
constexpr auto kAnswerBound = std::chrono::seconds(120);

// evdev key codes (linux/input-event-codes.h) of the named keys.
constexpr int32_t kLeftCtrl = 29, kLeftShift = 42, kEnter = 28, kInsert = 110, kLeftMeta = 125;

std::string error_text(GError* error, const char* otherwise) {
  std::string text = error ? error->message : otherwise;
  if (error) g_error_free(error);
  return text;
}

struct Answer {
  uint32_t code = 2;
  GVariant* results = nullptr;  // owned
};

class RemoteDesktopSynth final : public KeySynth {
 public:
  explicit RemoteDesktopSynth(GDBusConnection* bus) : bus_(bus) {
    std::string sender = g_dbus_connection_get_unique_name(bus_) + 1;  // without the ':'
    for (char& c : sender)
      if (c == '.') c = '_';
    sender_ = sender;
    ctx_ = g_main_context_new();
    loop_ = g_main_loop_new(ctx_, FALSE);
    // Responses arrive on the context that was the thread's default at the subscription.
    g_main_context_push_thread_default(ctx_);
    response_sub_ = g_dbus_connection_signal_subscribe(bus_, nullptr, kRequest, "Response", nullptr, nullptr,
                                                       G_DBUS_SIGNAL_FLAGS_NONE, &RemoteDesktopSynth::on_response,
                                                       this, nullptr);
    closed_sub_ = g_dbus_connection_signal_subscribe(bus_, nullptr, kSession, "Closed", nullptr, nullptr,
                                                     G_DBUS_SIGNAL_FLAGS_NONE, &RemoteDesktopSynth::on_closed, this,
                                                     nullptr);
    g_main_context_pop_thread_default(ctx_);
    thread_ = std::thread([this] {
      g_main_context_push_thread_default(ctx_);
      g_main_loop_run(loop_);
      g_main_context_pop_thread_default(ctx_);
    });
  }

  ~RemoteDesktopSynth() override {
    if (started_) {
      for (int32_t code : std::set<int32_t>(held_)) (void)notify("NotifyKeyboardKeycode", code, false);
      GVariant* r = g_dbus_connection_call_sync(bus_, kPortal, session_.c_str(), kSession, "Close", nullptr, nullptr,
                                                G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
      if (r) g_variant_unref(r);
    }
    g_dbus_connection_signal_unsubscribe(bus_, response_sub_);
    g_dbus_connection_signal_unsubscribe(bus_, closed_sub_);
    GSource* quit = g_idle_source_new();
    g_source_set_callback(
        quit, +[](gpointer loop) -> gboolean {
          g_main_loop_quit(static_cast<GMainLoop*>(loop));
          return G_SOURCE_REMOVE;
        },
        loop_, nullptr);
    g_source_attach(quit, ctx_);
    g_source_unref(quit);
    thread_.join();
    g_main_loop_unref(loop_);
    g_main_context_unref(ctx_);
    for (auto& [path, answer] : answers_)
      if (answer && answer->results) g_variant_unref(answer->results);
    if (layout_) xkb_keymap_unref(layout_);
    g_dbus_connection_close_sync(bus_, nullptr, nullptr);
    g_object_unref(bus_);
  }

  // CreateSession, SelectDevices (the keyboard), Start: the session takes keys from then on.
  fw::Result<void> start() {
    std::string token = next_token();
    GVariantBuilder options;
    g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&options, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
    g_variant_builder_add(&options, "{sv}", "session_handle_token", g_variant_new_string(token.c_str()));
    auto created = request("CreateSession", g_variant_new("(a{sv})", &options), token);
    if (!created) return fw::err(created.error());
    const char* handle = nullptr;
    if (!g_variant_lookup(created->results, "session_handle", "&s", &handle)) {
      g_variant_unref(created->results);
      return fw::err("the remote desktop portal gave no session");
    }
    session_ = handle;
    g_variant_unref(created->results);

    token = next_token();
    g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&options, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
    g_variant_builder_add(&options, "{sv}", "types", g_variant_new_uint32(kKeyboardDevice));
    auto selected = request("SelectDevices", g_variant_new("(oa{sv})", session_.c_str(), &options), token);
    if (!selected) return fw::err(selected.error());
    g_variant_unref(selected->results);

    token = next_token();
    g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&options, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
    auto started = request("Start", g_variant_new("(osa{sv})", session_.c_str(), "", &options), token);
    if (!started) return fw::err(started.error());
    uint32_t devices = 0;
    g_variant_lookup(started->results, "devices", "u", &devices);
    g_variant_unref(started->results);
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
      case SynthKey::Name::Raw: code = static_cast<int32_t>(k.code) - 8; break;  // xkb key codes
    }
    if (code <= 0) return fw::err("the keyboard has no key for this key");
    if (direction != KeyDirection::Release)
      if (auto r = notify("NotifyKeyboardKeycode", code, true); !r) return r;
    if (direction != KeyDirection::Press)
      if (auto r = notify("NotifyKeyboardKeycode", code, false); !r) return r;
    return {};
  }

  fw::Result<void> text(const std::string& utf8) override {
    if (!fw::is_valid_utf8(utf8)) return fw::err("the text is not valid UTF-8");
    std::vector<uint32_t> syms;
    for (char32_t c : fw::decode_utf8(utf8)) {
      const uint32_t sym = wayland::keysym_for(c);
      if (sym == 0) return fw::err("no key can type U+{:04X}", static_cast<uint32_t>(c));
      syms.push_back(sym);
    }
    for (uint32_t sym : syms) {
      if (auto r = notify("NotifyKeyboardKeysym", static_cast<int32_t>(sym), true); !r) return r;
      if (auto r = notify("NotifyKeyboardKeysym", static_cast<int32_t>(sym), false); !r) return r;
    }
    return {};
  }

  // The portal does not say which layout the compositor uses: the one xkbcommon is configured
  // with (XKB_DEFAULT_LAYOUT and its siblings, US otherwise) answers.
  fw::Result<uint16_t> keycode_for_character(char ch) override {
    if (!layout_) {
      xkb_context* ctx = xkb_context_new(XKB_CONTEXT_NO_FLAGS);
      if (ctx) layout_ = xkb_keymap_new_from_names(ctx, nullptr, XKB_KEYMAP_COMPILE_NO_FLAGS);
      if (ctx) xkb_context_unref(ctx);
    }
    if (!layout_) return fw::err("could not map Ctrl+{}: no keyboard layout", ch);
    const uint32_t want = xkb_keysym_to_lower(static_cast<unsigned char>(ch));
    for (xkb_keycode_t code = xkb_keymap_min_keycode(layout_); code <= xkb_keymap_max_keycode(layout_); ++code) {
      const xkb_keysym_t* syms = nullptr;
      const int n = xkb_keymap_key_get_syms_by_level(layout_, code, 0, 0, &syms);
      for (int i = 0; i < n; ++i)
        if (syms[i] == want && code <= 0xffff) return static_cast<uint16_t>(code);
    }
    return fw::err("could not map Ctrl+{} in the current keyboard layout", ch);
  }

  // Only the keys this engine holds are known here.
  fw::Result<bool> modifiers_down() override {
    for (int32_t code : held_)
      if (code == kLeftCtrl || code == kLeftShift || code == kLeftMeta) return true;
    return false;
  }

  uint16_t ansi_v_keycode() const override { return 55; }
  uint16_t ansi_c_keycode() const override { return 54; }

 private:
  std::string next_token() { return fmt::format("tivok_rd{}", ++token_); }

  fw::Result<void> notify(const char* method, int32_t value, bool down) {
    {
      std::lock_guard lock(mu_);
      if (closed_) return fw::err("{}: the desktop closed the remote desktop session", kCannotPasteHere);
    }
    GVariantBuilder options;
    g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
    GError* error = nullptr;
    GVariant* r = g_dbus_connection_call_sync(
        bus_, kPortal, kPortalPath, kRemoteDesktop, method,
        g_variant_new("(oa{sv}iu)", session_.c_str(), &options, value, down ? 1u : 0u), nullptr,
        G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
    if (!r) return fw::err("the remote desktop portal refused a key: {}", error_text(error, "no answer"));
    g_variant_unref(r);
    if (std::string(method) == "NotifyKeyboardKeycode") {
      if (down) held_.insert(value);
      else held_.erase(value);
    }
    return {};
  }

  // Calls `method` and waits for the Response of its request object.
  fw::Result<Answer> request(const char* method, GVariant* args, const std::string& token) {
    const std::string path = fmt::format("{}/request/{}/{}", kPortalPath, sender_, token);
    {
      std::lock_guard lock(mu_);
      answers_[path] = std::nullopt;
    }
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(bus_, kPortal, kPortalPath, kRemoteDesktop, method, args,
                                                  G_VARIANT_TYPE("(o)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
    if (!reply) {
      std::lock_guard lock(mu_);
      answers_.erase(path);
      if (auto missing = portal_missing(error, "remote desktop keyboard", kRemoteDesktop)) {
        g_error_free(error);
        return fw::err("{}", *missing);
      }
      return fw::err("the remote desktop portal refused {}: {}", method, error_text(error, "no answer"));
    }
    g_variant_unref(reply);
    std::unique_lock lock(mu_);
    const bool answered = cv_.wait_for(lock, kAnswerBound, [&] { return answers_[path].has_value(); });
    auto answer = answers_[path];
    answers_.erase(path);
    if (!answered) return fw::err("the remote desktop portal did not answer {}", method);
    if (answer->code != 0) {
      if (answer->results) g_variant_unref(answer->results);
      if (answer->code == 1) return fw::err("the user declined the remote control of the keyboard ({})", method);
      return fw::err("the remote desktop portal failed {}", method);
    }
    return *answer;
  }

  static void on_response(GDBusConnection*, const char*, const char* path, const char*, const char*, GVariant* params,
                          gpointer self) {
    auto* s = static_cast<RemoteDesktopSynth*>(self);
    std::lock_guard lock(s->mu_);
    auto it = s->answers_.find(path);
    if (it == s->answers_.end() || it->second) return;
    Answer a;
    g_variant_get(params, "(u@a{sv})", &a.code, &a.results);
    it->second = a;
    s->cv_.notify_all();
  }

  static void on_closed(GDBusConnection*, const char*, const char* path, const char*, const char*, GVariant*,
                        gpointer self) {
    auto* s = static_cast<RemoteDesktopSynth*>(self);
    std::lock_guard lock(s->mu_);
    if (s->session_ == path) s->closed_ = true;
  }

  GDBusConnection* bus_;
  std::string sender_;
  GMainContext* ctx_;
  GMainLoop* loop_;
  std::thread thread_;
  guint response_sub_ = 0, closed_sub_ = 0;
  int token_ = 0;
  std::string session_;  // written by start, before any key
  bool started_ = false;
  std::set<int32_t> held_;  // evdev codes pressed here and not yet released
  xkb_keymap* layout_ = nullptr;

  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, std::optional<Answer>> answers_;  // request path -> its Response
  bool closed_ = false;
};

}  // namespace

fw::Result<std::unique_ptr<KeySynth>> make_portal_key_synth() {
  GError* error = nullptr;
  gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  GDBusConnection* bus =
      address ? g_dbus_connection_new_for_address_sync(
                    address,
                    static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                      G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                    nullptr, nullptr, &error)
              : nullptr;
  g_free(address);
  if (!bus) return fw::err("no session bus for the remote desktop portal: {}", error_text(error, "no session bus"));
  g_dbus_connection_set_exit_on_close(bus, FALSE);
  auto synth = std::make_unique<RemoteDesktopSynth>(bus);
  if (auto r = synth->start(); !r) return fw::err(r.error());
  fw::log::info(kLog, "keys through the remote desktop portal");
  return std::unique_ptr<KeySynth>(std::move(synth));
}

}  // namespace platform
