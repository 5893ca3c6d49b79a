/*
 * Runs tasks on fw::ThreadPool and checks results, growth, thrown exceptions and shrinking.
 * submit() returns a future, while spawn() does not, so wait_idle() holds the test until spawned
 * tasks end and the locals they capture by reference may go away.
 */
#include "base/thread_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>

namespace {

TEST(ThreadPool, RunsEveryTaskAndReturnsResults) {
  fw::ThreadPool pool(2, 8);
  std::atomic<int> sum{0};
  for (int i = 1; i <= 100; ++i) pool.spawn([&sum, i] { sum += i; });
  pool.wait_idle();
  EXPECT_EQ(sum.load(), 5050);
  EXPECT_EQ(pool.submit([] { return 6 * 7; }).get(), 42);
}

TEST(ThreadPool, GrowsWhenEveryWorkerIsBlocked) {
  // Four tasks that each wait for all four to start would deadlock a fixed pool of two.
  fw::ThreadPool pool(2, 16);
  std::latch all_started(4);
  std::atomic<int> done{0};
  for (int i = 0; i < 4; ++i)
    pool.spawn([&] {
      all_started.arrive_and_wait();
      ++done;
    });
  pool.wait_idle();
  EXPECT_EQ(done.load(), 4);
  EXPECT_GE(pool.thread_count(), 4u);
}

TEST(ThreadPool, ATaskThatThrowsDoesNotStopThePool) {
  fw::ThreadPool pool(1, 1);
  pool.spawn([] { throw std::runtime_error("boom"); });
  // The pool has one thread at most, so an answer here means the exception did not put it out of
  // action.
  EXPECT_EQ(pool.submit([] { return 1; }).get(), 1);
}

TEST(ThreadPool, IdleWorkersExitDownToTheMinimum) {
  fw::ThreadPool pool(1, 8, std::chrono::milliseconds(20));
  // Four tasks waiting for one another need four threads at once, so the pool has to grow before
  // it can shrink.
  std::latch all_started(4);
  for (int i = 0; i < 4; ++i) pool.spawn([&] { all_started.arrive_and_wait(); });
  pool.wait_idle();
  // Polls for up to 100 * 10 ms, because idle workers leave in their own time.
  for (int i = 0; i < 100 && pool.thread_count() > 1; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(pool.thread_count(), 1u);
  EXPECT_EQ(pool.submit([] { return 2; }).get(), 2) << "the pool still works after shrinking";
}

}  // namespace
