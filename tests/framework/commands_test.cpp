/*
 * Runs small commands through the registry of an application and checks the answers a caller gets
 * back. A request goes in either through call, which returns the answer, or through dispatch,
 * which takes an invocation and delivers the answer to its reply function. Bad arguments, unknown
 * names, refusals, missing state and exceptions all come back as failed answers with a text, so a
 * command body cannot break its caller. State has to be managed on the application before a
 * command that uses it is called.
 */
#include "fw/commands.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "fw/app.h"

namespace {

using nlohmann::json;
using Mode = fw::CommandRegistry::Mode;

struct Counter {
  int value = 0;
};

// The test framework builds a new fixture for each test, so commands and state added in one test
// are not seen by another.
class Commands : public ::testing::Test {
 protected:
  void SetUp() override {
    auto& c = app.commands();
    // The key is written in camel case, just as it has to appear in the JSON arguments.
    c.add("set_selected_microphone", Mode::Async, [](fw::CommandCall& call) -> fw::Result<json> {
      return json(call.arg<std::string>("deviceName"));
    });
    c.add("update_screen_context", Mode::Sync, [](fw::CommandCall& call) -> fw::Result<json> {
      return json(call.arg<bool>("enabled"));
    });
    c.add("set_selected_channel", Mode::Sync, [](fw::CommandCall& call) -> fw::Result<json> {
      // A missing key and an explicit null both give an empty optional here, while arg in the
      // commands above fails when the key is absent.
      auto ch = call.opt_arg<uint16_t>("channel");
      return ch ? json(*ch) : json("none");
    });
    c.add("refuse", Mode::Sync, [](fw::CommandCall&) -> fw::Result<json> { return fw::err("No model selected"); });
    c.add("throws", Mode::Sync, [](fw::CommandCall&) -> fw::Result<json> { throw std::runtime_error("bad"); });
    // The increment acts on the managed object itself, so the count carries over from one call to
    // the next.
    c.add("count", Mode::Sync, [](fw::CommandCall& call) -> fw::Result<json> {
      return json(++call.state<Counter>()->value);
    });
    c.add("whoami", Mode::Sync, [](fw::CommandCall& call) -> fw::Result<json> { return json(call.window()); });
  }
  fw::App app;
};

TEST_F(Commands, CamelCaseKeys) {
  EXPECT_EQ(fw::camel_case("provider_id"), "providerId");
  EXPECT_EQ(fw::camel_case("center_x"), "centerX");
  EXPECT_EQ(fw::camel_case("speaker_names"), "speakerNames");
  EXPECT_EQ(fw::camel_case("id"), "id");
}

TEST_F(Commands, ArgumentErrorsUseTheFixedTexts) {
  auto& c = app.commands();
  auto missing = c.call(app, "set_selected_microphone", json::object());
  EXPECT_FALSE(missing.ok);
  // For a failed answer, value holds the error text in place of a result.
  EXPECT_EQ(missing.value(), "command set_selected_microphone missing required key deviceName");

  auto wrong = c.call(app, "update_screen_context", {{"enabled", "yes"}});
  EXPECT_FALSE(wrong.ok);
  EXPECT_EQ(wrong.value(),
            "invalid args `enabled` for command `update_screen_context`: invalid type: string \"yes\", expected a "
            "boolean");

  // The invocation is built by hand because its payload is raw bytes and not JSON arguments.
  fw::Invocation bytes;
  bytes.name = "update_screen_context";
  bytes.bytes = std::string("\x01\x02");
  std::promise<fw::Answer> p;
  // The promise keeps the answer whether it arrives during dispatch or later from another thread,
  // so the get below works in both cases.
  bytes.reply = [&](fw::Answer a) { p.set_value(std::move(a)); };
  ASSERT_TRUE(c.dispatch(app, std::move(bytes)));
  EXPECT_EQ(p.get_future().get().value(),
            "command update_screen_context expected a value for key enabled but the IPC call used a bytes payload");
}

TEST_F(Commands, OptionalArgumentMissingEqualsNullAndExtraKeysAreIgnored) {
  auto& c = app.commands();
  EXPECT_EQ(c.call(app, "set_selected_channel", json::object()).value(), "none");
  EXPECT_EQ(c.call(app, "set_selected_channel", {{"channel", nullptr}}).value(), "none");
  EXPECT_EQ(c.call(app, "set_selected_channel", {{"channel", 2}, {"extra", true}}).value(), 2);
}

TEST_F(Commands, NamesMatchExactly) {
  auto& c = app.commands();
  EXPECT_EQ(c.call(app, "Refuse").value(), "Command Refuse not found");
  // The trailing space is part of the name and shows up in the message, which therefore has two
  // spaces before "not found".
  EXPECT_EQ(c.call(app, "refuse ").value(), "Command refuse  not found");
  fw::Invocation inv;
  inv.name = "nope";
  bool replied = false;
  inv.reply = [&](fw::Answer) { replied = true; };
  EXPECT_FALSE(c.dispatch(app, std::move(inv)));
  EXPECT_FALSE(replied) << "an unknown name leaves the reply to the caller";
}

TEST_F(Commands, BodyErrorsAndExceptionsBecomeFailures) {
  auto r = app.commands().call(app, "refuse");
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.value(), "No model selected");
  auto t = app.commands().call(app, "throws");
  EXPECT_FALSE(t.ok);
  // Looks for the exception's own message and leaves the wording around it open.
  EXPECT_NE(t.value().get<std::string>().find("bad"), std::string::npos);
}

TEST_F(Commands, ManagedStateMustBeRegisteredFirst) {
  auto& c = app.commands();
  auto before = c.call(app, "count");
  EXPECT_FALSE(before.ok);
  EXPECT_NE(before.value().get<std::string>().find("Counter"), std::string::npos);
  // The search respects case, so "Counter" does not satisfy it and the message has to contain the
  // command's name as well.
  EXPECT_NE(before.value().get<std::string>().find("count"), std::string::npos);
  app.manage(std::make_shared<Counter>());
  EXPECT_EQ(c.call(app, "count").value(), 1);
  EXPECT_EQ(c.call(app, "count").value(), 2);
}

TEST_F(Commands, WindowLabelReachesTheBody) {
  EXPECT_EQ(app.commands().call(app, "whoami", json::object(), "recording_overlay").value(), "recording_overlay");
}

TEST_F(Commands, SlowAsyncCommandDoesNotDelaySyncOnes) {
  std::promise<void> release;
  // A shared future can be copied along with the lambda that holds it, which a plain future
  // cannot.
  auto released = release.get_future().share();
  app.commands().add("slow", Mode::Async, [released](fw::CommandCall&) -> fw::Result<json> {
    released.wait();
    return json("slow done");
  });
  std::promise<fw::Answer> slow_answer;
  fw::Invocation inv;
  inv.name = "slow";
  inv.reply = [&](fw::Answer a) { slow_answer.set_value(std::move(a)); };
  // If the asynchronous body ran on this thread, dispatch would wait for a release that comes
  // further down, and the test would hang.
  ASSERT_TRUE(app.commands().dispatch(app, std::move(inv)));
  // The synchronous command answers while the asynchronous one is still blocked.
  EXPECT_EQ(app.commands().call(app, "update_screen_context", {{"enabled", true}}).value(), true);
  // Has to come after the synchronous call, or that call would prove nothing. The answer is then
  // awaited because the reply writes to a local promise that must still exist.
  release.set_value();
  EXPECT_EQ(slow_answer.get_future().get().value(), "slow done");
}

TEST_F(Commands, DuplicateNamesAreRefused) {
  // A refused registration returns false and leaves the first body in place, as the next call
  // shows.
  EXPECT_FALSE(app.commands().add("refuse", Mode::Sync, [](fw::CommandCall&) -> fw::Result<json> { return json(); }));
  EXPECT_EQ(app.commands().call(app, "refuse").value(), "No model selected") << "the first registration stays";
}

}  // namespace
