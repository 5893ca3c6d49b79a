// SIGUSR1 and SIGUSR2 reach the coordinator as synthetic toggle presses of their bindings.
#include <gtest/gtest.h>

#include <csignal>
#include <thread>

#include "fw/app.h"
#include "signal_handle.h"
#include "transcription_coordinator.h"

namespace tivok {
namespace {

using namespace std::chrono_literals;

TEST(SignalListener, SignalsBecomeSyntheticTogglePresses) {
  fw::App app;
  auto channel = std::make_shared<CoordinatorChannel>();
  app.manage(std::make_shared<TranscriptionCoordinator>(channel));
  // Registration comes before the first raise, because the default action of both signals is to
  // end the process.
  auto set = SignalSet::register_transcription_signals();
  ASSERT_TRUE(set.ok()) << set.error();
  std::thread listener([&] { run_signal_listener(app, set.value()); });

  // SIGUSR2 comes twice, with the other signal in between, to show that the listener goes on after
  // a delivery and that the mapping doesn't depend on order.
  for (auto [sig, binding, name] : {std::tuple{SIGUSR2, "transcribe", "SIGUSR2"},
                                    std::tuple{SIGUSR1, "transcribe_with_post_process", "SIGUSR1"},
                                    std::tuple{SIGUSR2, "transcribe", "SIGUSR2"}}) {
    const auto before = std::chrono::steady_clock::now();
    // Each signal is received before the next is raised. Pending standard signals of one number
    // merge, so raising them in a burst could lose a message.
    ASSERT_EQ(raise(sig), 0);
    auto message = channel->recv_for(20s);
    ASSERT_TRUE(message.has_value()) << name;
    const auto* input = std::get_if<CoordinatorInput>(&*message);
    ASSERT_NE(input, nullptr);
    EXPECT_EQ(input->binding_id, binding);
    EXPECT_EQ(input->shortcut, name);
    EXPECT_TRUE(input->pressed);
    EXPECT_TRUE(input->synthetic);
    EXPECT_EQ(input->activation, ShortcutActivation::Toggle);
    EXPECT_EQ(input->hold_threshold, 0ns);
    EXPECT_GE(input->time, before);
  }
  // Closing the set ends the listener loop, which lets join return. Only after that is an empty
  // channel proof that nothing more was sent.
  set.value()->close();
  listener.join();
  EXPECT_FALSE(channel->try_recv().has_value()) << "one message per signal";
}

}  // namespace
}  // namespace tivok
