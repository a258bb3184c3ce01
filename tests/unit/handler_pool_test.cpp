// The handler pool: work handed over while every thread is busy, the threads' names, stopping,
// and the awaitable that resumes on the caller's executor.

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <latch>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "http/handler_pool.hpp"

namespace orvo::http {
namespace {

std::string this_thread_name() {
  char name[16] = {};
  ::pthread_getname_np(::pthread_self(), name, sizeof(name));
  return name;
}

// Each test declares its pool after everything the pool's tasks touch: the pool is then
// destroyed first, and its threads are joined while the latches and counters they may still be
// inside are alive.
TEST(HandlerPoolTest, TasksPostedWhileEveryThreadIsBusyRunOnceEachOnTheNamedThreads) {
  constexpr int kQueued = 200;
  std::latch busy(2);
  std::latch release(1);
  std::atomic<int> ran{0};
  std::mutex names_mutex;
  std::set<std::string> names;
  std::latch all_ran(kQueued);
  HandlerPool pool(2, "test-pool");
  for (int i = 0; i < 2; ++i) {
    pool.post(HandlerPool::Task([&] {
      busy.count_down();
      release.wait();
    }));
  }
  busy.wait();

  // Both threads are held: these wait in the backlog, and posting them must not wait.
  for (int i = 0; i < kQueued; ++i) {
    pool.post(HandlerPool::Task([&] {
      {
        const std::lock_guard lock(names_mutex);
        names.insert(this_thread_name());
      }
      ++ran;
      all_ran.count_down();
    }));
  }
  EXPECT_EQ(ran.load(), 0);
  release.count_down();
  all_ran.wait();
  EXPECT_EQ(ran.load(), kQueued);
  EXPECT_EQ(names, std::set<std::string>{"test-pool"});
}

TEST(HandlerPoolTest, StopWaitsForTheRunningTaskAndRunsNothingPostedAfter) {
  std::latch started(1);
  std::atomic<bool> finished{false};
  std::atomic<bool> ran_after{false};
  HandlerPool pool(1, "test-pool");
  pool.post(HandlerPool::Task([&] {
    started.count_down();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    finished = true;
  }));
  started.wait();
  pool.stop();
  EXPECT_TRUE(finished.load());

  pool.post(HandlerPool::Task([&] { ran_after = true; }));
  pool.stop();  // a second stop returns at once
  EXPECT_FALSE(ran_after.load());
}

TEST(HandlerPoolTest, RunOnResumesOnTheCallersThreadWithTheResultOrTheError) {
  // The context outlives the pool: a pool thread may still be inside its post when the
  // awaiting coroutine has resumed and ended.
  const auto io_thread = std::this_thread::get_id();
  std::thread::id work_thread;
  std::thread::id resumed_on;
  std::string error;
  std::string void_error;
  boost::asio::io_context io(1);
  HandlerPool pool(2, "test-pool");
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        work_thread = co_await run_on(pool, [] { return std::this_thread::get_id(); });
        resumed_on = std::this_thread::get_id();
        try {
          co_await run_on(pool, []() -> int { throw std::runtime_error("no such channel"); });
        } catch (const std::runtime_error& e) {
          error = e.what();
        }
        try {
          co_await run_on(pool, [] { throw std::runtime_error("tick failed"); });
        } catch (const std::runtime_error& e) {
          void_error = e.what();
        }
      },
      boost::asio::detached);
  io.run();
  EXPECT_NE(work_thread, io_thread);
  EXPECT_NE(work_thread, std::thread::id());
  EXPECT_EQ(resumed_on, io_thread);
  EXPECT_EQ(error, "no such channel");
  EXPECT_EQ(void_error, "tick failed");
}

}  // namespace
}  // namespace orvo::http
