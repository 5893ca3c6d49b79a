/*
 * Passes integers through fw::Channel between threads and checks order, timeouts and closing.
 * Values sent before close() are still received; after them recv() returns empty, which is what
 * ends the receive loop.
 */
#include "base/channel.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace {

TEST(Channel, DeliversInOrderAcrossThreadsAndDrainsAfterClose) {
  fw::Channel<int> ch;
  std::thread producer([&] {
    for (int i = 0; i < 1000; ++i) ch.send(i);
    ch.close();
  });
  std::vector<int> got;
  while (auto v = ch.recv()) got.push_back(*v);
  producer.join();
  ASSERT_EQ(got.size(), 1000u);
  for (int i = 0; i < 1000; ++i) EXPECT_EQ(got[i], i);
  EXPECT_FALSE(ch.send(1)) << "a closed channel refuses values";
}

TEST(Channel, TimedReceiveReturnsEmptyOnTimeout) {
  fw::Channel<int> ch;
  EXPECT_FALSE(ch.recv_for(std::chrono::milliseconds(10)).has_value());
  EXPECT_FALSE(ch.try_recv().has_value());
  ch.send(3);
  EXPECT_EQ(ch.try_recv().value(), 3);
}

TEST(Channel, CloseWakesABlockedReceiver) {
  fw::Channel<int> ch;
  std::thread t([&] { EXPECT_FALSE(ch.recv().has_value()); });
  // Gives the thread time to block in recv(); if it is late, the closed channel still yields
  // empty.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ch.close();
  t.join();
}

}  // namespace
