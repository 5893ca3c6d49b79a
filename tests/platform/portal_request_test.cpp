// The portal's request and answer: a service of the test on a private bus answers one method the
// way a portal may (results, a refusal by the user, a failure, a malformed signal first, no
// answer, no such method, another client's answer first), and PortalRequest reads each one.
#include <gtest/gtest.h>

#include <atomic>

#include "portal/portal_bus.h"
#include "portal/portal_request.h"
#include "support/bus_service.h"
#include "support/temp_dir.h"

namespace platform {
namespace {

constexpr const char* kInterface = "org.example.Asking";
// Declares Ask alone. The Response signal belongs to another interface,
// org.freedesktop.portal.Request, and is emitted without registering an object for it.
constexpr const char* kXml =
    "<node><interface name='org.example.Asking'><method name='Ask'><arg type='a{sv}' direction='in'/>"
    "<arg type='o' direction='out'/></method></interface></node>";

// Results, Declined and Failed differ only in the response code: 0, 1 and 2. MalformedFirst and
// ImpostorFirst send a misleading signal and then the same good answer as Results.
enum class Reply { Results, Declined, Failed, MalformedFirst, ImpostorFirst, Never, NoSuchMethod };

// The portal's name on the bus, with the one method; answers as `reply` says.
class AskingPortal {
 public:
  // Atomic because the test sets it while on_call reads it on the service's side. It is read once
  // per call, so it must be set before the request is made.
  std::atomic<Reply> reply{Reply::Results};

  bool attach(const std::string& address) { return loop_.start([&] { return serve(address); }); }
  // The null checks cover a serve() that gave up halfway, which leaves later members unset.
  ~AskingPortal() {
    loop_.stop([&] {
      if (bus_) g_object_unref(bus_);
      if (impostor_) g_object_unref(impostor_);
      if (node_) g_dbus_node_info_unref(node_);
    });
  }

 private:
  bool serve(const std::string& address) {
    bus_ = tivok::test::connect_bus(address);
    impostor_ = tivok::test::connect_bus(address);  // another client of the bus, owning no name
    node_ = g_dbus_node_info_new_for_xml(kXml, nullptr);
    if (!bus_ || !impostor_ || !node_) return false;
    static const GDBusInterfaceVTable vtable = {&AskingPortal::on_call, nullptr, nullptr, {}};
    // Registered before the name is claimed, so a client that sees the name already finds the
    // object behind it. `this` comes back as `self` in on_call.
    if (!g_dbus_connection_register_object(bus_, "/org/freedesktop/portal/desktop", node_->interfaces[0], &vtable, this,
                                           nullptr, nullptr))
      return false;
    return tivok::test::own_name(bus_, "org.freedesktop.portal.Desktop");
  }

  // Returns the request's path as the method's result first, then sends the outcome as a Response
  // signal on that path. NoSuchMethod is the exception: it fails the call itself and sends no
  // signal.
  static void on_call(GDBusConnection* bus, const char* sender, const char*, const char*, const char*, GVariant* params,
                      GDBusMethodInvocation* call, gpointer self) {
    const Reply reply = static_cast<AskingPortal*>(self)->reply;
    if (reply == Reply::NoSuchMethod) {
      g_dbus_method_invocation_return_dbus_error(call, "org.freedesktop.DBus.Error.UnknownMethod", "no Ask here");
      return;
    }
    // The path follows the portal's convention, which lets a caller work it out before calling:
    // sender ":1.42" loses its colon and becomes "1_42", so with token "abc" the path ends in
    // "/request/1_42/abc".
    std::string who = sender + 1;
    for (char& c : who)
      if (c == '.') c = '_';
    GVariant* options = g_variant_get_child_value(params, 0);
    const char* token = "";
    // "&s" lends a pointer into options instead of copying, so options may be released only after
    // the path is built. Without the key, token stays empty.
    g_variant_lookup(options, "handle_token", "&s", &token);
    const std::string request = "/org/freedesktop/portal/desktop/request/" + who + "/" + token;
    g_variant_unref(options);
    // This uses up the invocation, so `call` must not be touched afterwards. For Never it is all
    // the caller gets: a path on which no Response follows.
    g_dbus_method_invocation_return_value(call, g_variant_new("(o)", request.c_str()));
    auto respond = [&](GVariant* body) {
      g_dbus_connection_emit_signal(bus, sender, request.c_str(), "org.freedesktop.portal.Request", "Response", body,
                                    nullptr);
    };
    if (reply == Reply::Never) return;
    // Its signature is (s) where an answer has (ua{sv}). The real answer still follows below.
    if (reply == Reply::MalformedFirst) respond(g_variant_new("(s)", "not an answer"));
    if (reply == Reply::ImpostorFirst) {
      // Its answer comes first, to the caller and to everyone, on the request's own path.
      auto* p = static_cast<AskingPortal*>(self);
      // The null destination is the broadcast. Both copies have the right shape, path and a code
      // of 0, so only the sending connection tells them from the portal's answer.
      for (const char* to : {sender, static_cast<const char*>(nullptr)}) {
        // Built anew in each round, because g_variant_new consumes the builder.
        GVariantBuilder forged;
        g_variant_builder_init(&forged, G_VARIANT_TYPE_VARDICT);
        g_variant_builder_add(&forged, "{sv}", "session_handle", g_variant_new_object_path("/impostor"));
        g_dbus_connection_emit_signal(p->impostor_, to, request.c_str(), "org.freedesktop.portal.Request", "Response",
                                      g_variant_new("(ua{sv})", 0u, &forged), nullptr);
      }
      // The two connections have separate queues. Flushing writes the forged signals out before
      // the real answer is emitted on the other connection.
      g_dbus_connection_flush_sync(p->impostor_, nullptr, nullptr);
    }
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&b, "{sv}", "session_handle",
                          g_variant_new_object_path("/org/freedesktop/portal/desktop/session/x/y"));
    // The results are sent with every code, so a refusal or failure must be recognised by the code
    // and not by an empty dictionary.
    const uint32_t code = reply == Reply::Declined ? 1 : reply == Reply::Failed ? 2 : 0;
    respond(g_variant_new("(ua{sv})", code, &b));
  }

  tivok::test::LoopThread loop_;
  GDBusConnection* bus_ = nullptr;
  GDBusConnection* impostor_ = nullptr;
  GDBusNodeInfo* node_ = nullptr;
};

class PortalRequestTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(bus.start(dir.path));
    ASSERT_TRUE(portal.attach(bus.address()));
    auto opened = PortalBus::open("the test");
    ASSERT_TRUE(opened.ok()) << opened.error();
    client = std::move(*opened);
  }
  // The token travels twice: in the options, from which the service builds the request path, and
  // as an argument to call. Both must be the same, or the answer would come on another path than
  // the token names.
  fw::Result<VariantPtr> ask(PortalRequest& requests) {
    const std::string token = requests.next_token("t");
    GVariantBuilder options;
    g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&options, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
    return requests.call("Ask", g_variant_new("(a{sv})", &options), token);
  }

  tivok::test::TempDir dir;
  tivok::test::PrivateBus bus;
  AskingPortal portal;
  std::unique_ptr<PortalBus> client;
};

// These pieces show up in the expected errors below. The {} takes the method's name, as in "the
// user declined the question of Ask".
constexpr PortalWording kWording{"the asking portal", "answers", "the question of {}"};

TEST_F(PortalRequestTest, EachAnswerOfThePortalIsRead) {
  struct Case {
    Reply reply;
    const char* error;  // none: the results
  } cases[] = {
      {Reply::Results, nullptr},
      {Reply::MalformedFirst, nullptr},  // a signal of another shape is not the answer
      {Reply::ImpostorFirst, nullptr},   // nor is one of another client
      {Reply::Declined, "the user declined the question of Ask"},
      {Reply::Failed, "the asking portal failed Ask"},
      {Reply::NoSuchMethod, "the desktop portal offers no answers (org.example.Asking)"},
  };
  // One object serves all the cases in turn, so a signal left over from one case must not be taken
  // for the answer to the next.
  PortalRequest requests(*client, kInterface, kWording);
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.reply));
    portal.reply = c.reply;
    auto answer = ask(requests);
    if (!c.error) {
      ASSERT_TRUE(answer.ok()) << answer.error();
      // The forged answer carries "/impostor", so comparing the handle, and not just ok(), shows
      // whose answer was read.
      EXPECT_EQ(session_handle(answer->get()), "/org/freedesktop/portal/desktop/session/x/y");
    } else {
      ASSERT_FALSE(answer.ok());
      EXPECT_EQ(answer.error(), c.error);
    }
  }
  client->stop();
}

// A portal that never answers costs the caller the bound, not a thread for ever; the next
// request is answered as usual.
TEST_F(PortalRequestTest, AnUnansweredRequestEndsAtTheBound) {
  // A short bound keeps the test quick. The same object is used again afterwards, so a timeout
  // must leave it fit for another request.
  PortalRequest requests(*client, kInterface, kWording, std::chrono::milliseconds(300));
  portal.reply = Reply::Never;
  auto answer = ask(requests);
  ASSERT_FALSE(answer.ok());
  EXPECT_EQ(answer.error(), "the asking portal did not answer Ask");
  portal.reply = Reply::Results;
  EXPECT_TRUE(ask(requests).ok());
  client->stop();
}

TEST(PortalSessionHandle, AStringOrAnObjectPathAndNothingElse) {
  struct Case {
    GVariant* value;  // floating; none: no key
    std::optional<std::string> handle;
  } cases[] = {
      {g_variant_new_string("/s/1"), "/s/1"},
      {g_variant_new_object_path("/s/2"), "/s/2"},
      {g_variant_new_uint32(3), std::nullopt},
      {g_variant_new_string("session 1"), std::nullopt},  // no object path's text
      {g_variant_new_string(""), std::nullopt},
      {nullptr, std::nullopt},
  };
  for (const auto& c : cases) {
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE_VARDICT);
    // The floating value is taken over by the dictionary. The null case adds nothing, which gives
    // an empty dictionary without the key.
    if (c.value) g_variant_builder_add(&b, "{sv}", "session_handle", c.value);
    // g_variant_builder_end returns a floating reference. Sinking it gives VariantPtr a full
    // reference of its own to release.
    VariantPtr results(g_variant_ref_sink(g_variant_builder_end(&b)));
    EXPECT_EQ(session_handle(results.get()), c.handle);
  }
}

}  // namespace
}  // namespace platform
