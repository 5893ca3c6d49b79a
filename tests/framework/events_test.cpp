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

}  // namespace
