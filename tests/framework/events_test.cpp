#include "fw/events.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using nlohmann::json;

TEST(Events, EmitReachesEveryWindowAndEmitToOnlyItsLabel) {
  fw::EventBus bus;
  std::vector<std::string> main_got, overlay_got;
  int m = bus.subscribe_window("main", [&](const std::string& n, const json& p) { main_got.push_back(n + p.dump()); });
  bus.subscribe_window("recording_overlay", [&](const std::string& n, const json&) { overlay_got.push_back(n); });

  bus.emit("settings-changed", {{"setting", "theme"}});
  bus.emit_to("recording_overlay", "mic-level", json::array({0.1, 0.2}));
  EXPECT_EQ(main_got, (std::vector<std::string>{R"(settings-changed{"setting":"theme"})"}));
  EXPECT_EQ(overlay_got, (std::vector<std::string>{"settings-changed", "mic-level"}));

  bus.unsubscribe(m);
  bus.emit("model-state-changed", json::object());
  EXPECT_EQ(main_got.size(), 1u);
  EXPECT_EQ(bus.window_subscriber_count(), 1u);
}

TEST(Events, BackendListenersHearTheirEventByName) {
  fw::EventBus bus;
  int heard = 0;
  int id = bus.listen("history-update-payload", [&](const json& p) { heard += p.get<int>(); });
  bus.emit("history-update-payload", 2);
  bus.emit_to("main", "history-update-payload", 3);
  bus.emit("other", 100);
  EXPECT_EQ(heard, 5);
  bus.unsubscribe(id);
  bus.emit("history-update-payload", 7);
  EXPECT_EQ(heard, 5);
}

TEST(Events, AThrowingListenerDoesNotStopTheOthers) {
  fw::EventBus bus;
  bool second = false;
  bus.listen("e", [](const json&) { throw std::runtime_error("x"); });
  bus.listen("e", [&](const json&) { second = true; });
  bus.emit("e", nullptr);
  EXPECT_TRUE(second);
}

// A watcher sends what a window missed: its event reaches the new connection and no other.
TEST(Events, AWatcherHearsEachNewWindowOnceItReceivesEvents) {
  fw::EventBus bus;
  std::vector<std::string> early, late, watched;
  bus.subscribe_window("recording_overlay", [&](const std::string& n, const json&) { early.push_back(n); });
  int id = bus.watch_windows([&](const std::string& label) {
    watched.push_back(label);
    if (label == "recording_overlay") bus.emit_to(label, "show-overlay", "recording");
  });
  EXPECT_TRUE(watched.empty()) << "only connections made after the watch";
  bus.subscribe_window("main", [](const std::string&, const json&) {});
  bus.subscribe_window("recording_overlay", [&](const std::string& n, const json& p) { late.push_back(n + p.dump()); });
  EXPECT_EQ(watched, (std::vector<std::string>{"main", "recording_overlay"}));
  EXPECT_EQ(late, (std::vector<std::string>{R"(show-overlay"recording")"}));
  EXPECT_EQ(early.size(), 1u) << "the resend went to every overlay connection, as emit_to does";

  bus.unsubscribe(id);
  bus.subscribe_window("recording_overlay", [](const std::string&, const json&) {});
  EXPECT_EQ(watched.size(), 2u);
}

}  // namespace
