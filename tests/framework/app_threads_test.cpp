#include "fw/app_threads.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "base/channel.h"
#include "fw/app.h"

namespace {

using namespace std::chrono_literals;

// A thread parked in a long wait on the application's set is woken by the stop, and the stop
// returns only once that thread has used the application for the last time.
TEST(AppThreads, TheStopWakesAndWaitsForTheApplicationsThreads) {
  struct Probe {
    std::atomic<int> thread_state{0};  // 1 woken by the stop, 2 done
  };
  fw::App app;
  ASSERT_TRUE(app.manage(std::make_shared<Probe>()));
  EXPECT_EQ(&fw::app_threads(app), &fw::app_threads(app)) << "one set per application";
  std::promise<void> parked;
  ASSERT_TRUE(fw::app_threads(app).spawn([&app, &parked] {
    parked.set_value();
    if (!fw::app_threads(app).wait_for_stop(std::chrono::hours(6))) return;
    auto p = app.try_state<Probe>();
    p->thread_state.store(1);
    std::this_thread::yield();
    p->thread_state.store(2);
  }));
  parked.get_future().wait();
  auto probe = app.try_state<Probe>();
  EXPECT_FALSE(fw::app_threads(app).stopping());
  EXPECT_EQ(probe->thread_state.load(), 0);
  fw::app_threads(app).stop_and_join();
  EXPECT_EQ(probe->thread_state.load(), 2) << "the wait was not ended by the stop, or not waited for";
  EXPECT_EQ(fw::app_threads(app).running(), 0u);
}

// Once shutdown has begun nothing new starts; threads that finished earlier were joined already.
TEST(AppThreads, NothingStartsAfterShutdownHasBegun) {
  fw::AppThreads threads;
  std::atomic<int> ran{0};
  for (int i = 0; i < 50; ++i) {
    std::promise<void> finished;
    ASSERT_TRUE(threads.spawn([&] {
      ran.fetch_add(1);
      finished.set_value();
    }));
    finished.get_future().wait();
  }
  threads.stop_and_join();
  EXPECT_EQ(ran.load(), 50);
  EXPECT_EQ(threads.running(), 0u);
  EXPECT_TRUE(threads.stopping());
  EXPECT_TRUE(threads.wait_for_stop(std::chrono::hours(1)));
  EXPECT_FALSE(threads.spawn([&] { ran.fetch_add(1); }));
  threads.stop_and_join();
  EXPECT_EQ(ran.load(), 50);
}

// A thread blocked where wait_for_stop cannot reach it is ended by its own wake, after it has taken
// what was sent before.
TEST(AppThreads, ABlockedThreadIsEndedByItsWake) {
  fw::AppThreads threads;
  auto feed = std::make_shared<fw::Channel<int>>();
  std::atomic<int> received{0};
  std::atomic<bool> reader_done{false};
  ASSERT_TRUE(threads.spawn(
      [feed, &received, &reader_done] {
        while (auto v = feed->recv()) received.fetch_add(*v);
        reader_done.store(true);
      },
      [feed] { feed->close(); }));
  ASSERT_TRUE(feed->send(2));
  ASSERT_TRUE(feed->send(3));
  threads.stop_and_join();
  EXPECT_TRUE(reader_done.load());
  EXPECT_EQ(received.load(), 5);
  EXPECT_TRUE(feed->closed());
}

// A thread of the set asks its own set, not the application's state: when the application goes,
// its state is torn down while the set waits for that thread, which then still finds the stop.
TEST(AppThreads, AThreadFindsItsOwnSetOnceTheApplicationsStateLetsItGo) {
  auto app = std::make_unique<fw::App>();
  auto owner = app->try_state<fw::AppThreads>();
  if (!owner) {
    fw::app_threads(*app);
    owner = app->try_state<fw::AppThreads>();
  }
  std::promise<void> go;
  std::promise<bool> saw_stop;
  ASSERT_TRUE(owner->spawn([&app, &go, &saw_stop, owner] {
    go.get_future().wait();
    fw::AppThreads& found = fw::app_threads(*app);
    saw_stop.set_value(&found == owner.get() && found.wait_for_stop(std::chrono::hours(1)));
  }));
  ASSERT_TRUE(app->unmanage<fw::AppThreads>());  // as the state registry's teardown does
  auto answer = saw_stop.get_future();
  go.set_value();
  owner->stop_and_join();
  EXPECT_TRUE(answer.get());
}

// An exception that ends a thread reaches the failure handler with its message, whatever it
// throws; a thread that ends normally does not.
TEST(AppThreads, AThreadsExceptionReachesTheFailureHandler) {
  fw::AppThreads threads;
  fw::Channel<std::string> failures;
  threads.on_failure([&failures](const std::string& what) { failures.send(what); });
  ASSERT_TRUE(threads.spawn([] {}));
  ASSERT_TRUE(threads.spawn([] { throw std::runtime_error("the folder is a link loop"); }));
  EXPECT_EQ(failures.recv_for(60s), std::optional<std::string>("the folder is a link loop"));
  ASSERT_TRUE(threads.spawn([] { throw 7; }));
  EXPECT_EQ(failures.recv_for(60s), std::optional<std::string>("an exception of unknown type"));
  threads.stop_and_join();
  EXPECT_FALSE(failures.try_recv().has_value()) << "only the two failures are reported";
}

}  // namespace
