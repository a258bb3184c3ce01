// The work pools: work handed over while every thread is busy, the threads' names, stopping,
// and the awaitable that resumes on the caller's executor.

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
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

#include "metrics/instruments.hpp"
#include "threads/work_pool.hpp"

namespace orvo::threads {
namespace {

std::string this_thread_name() {
  char name[16] = {};
  ::pthread_getname_np(::pthread_self(), name, sizeof(name));
  return name;
}

// Each test declares its pool after everything the pool's tasks touch: the pool is then
// destroyed first, and its threads are joined while the latches and counters they may still be
// inside are alive.
TEST(WorkPoolTest, TasksPostedWhileEveryThreadIsBusyRunOnceEachOnTheNamedThreads) {
  constexpr int kQueued = 200;
  std::latch busy(2);
  std::latch release(1);
  std::atomic<int> ran{0};
  std::mutex names_mutex;
  std::set<std::string> names;
  std::latch all_ran(kQueued);
  WorkPool pool(2, "test-pool");
  for (int i = 0; i < 2; ++i) {
    pool.post(WorkPool::Task([&] {
      busy.count_down();
      release.wait();
    }));
  }
  busy.wait();

  // Both threads are held: these wait in the backlog, and posting them must not wait.
  for (int i = 0; i < kQueued; ++i) {
    pool.post(WorkPool::Task([&] {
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

TEST(WorkPoolTest, StopWaitsForTheRunningTaskAndRunsNothingPostedAfter) {
  std::latch started(1);
  std::atomic<bool> finished{false};
  std::atomic<bool> ran_after{false};
  WorkPool pool(1, "test-pool");
  pool.post(WorkPool::Task([&] {
    started.count_down();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    finished = true;
  }));
  started.wait();
  pool.stop();
  EXPECT_TRUE(finished.load());

  pool.post(WorkPool::Task([&] { ran_after = true; }));
  pool.stop();  // a second stop returns at once
  EXPECT_FALSE(ran_after.load());
}

TEST(WorkPoolTest, RunOnResumesOnTheCallersThreadWithTheResultOrTheError) {
  // The context outlives the pool: a pool thread may still be inside its post when the
  // awaiting coroutine has resumed and ended.
  const auto io_thread = std::this_thread::get_id();
  std::thread::id work_thread;
  std::thread::id resumed_on;
  std::string error;
  std::string void_error;
  boost::asio::io_context io(1);
  WorkPool pool(2, "test-pool");
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        work_thread = co_await run_on(pool, metrics::WorkKind::Read,
                                      [] { return std::this_thread::get_id(); });
        resumed_on = std::this_thread::get_id();
        try {
          co_await run_on(pool, metrics::WorkKind::Write,
                          []() -> int { throw std::runtime_error("no such channel"); });
        } catch (const std::runtime_error& e) {
          error = e.what();
        }
        try {
          co_await run_on(pool, metrics::WorkKind::File,
                          [] { throw std::runtime_error("tick failed"); });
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

// The work's own gauges, as the metrics page shows them.
std::int64_t queued(metrics::WorkKind kind) {
  return metrics::instruments().work_queued[static_cast<std::size_t>(kind)].value();
}
std::int64_t busy(metrics::WorkKind kind) {
  return metrics::instruments().work_busy[static_cast<std::size_t>(kind)].value();
}

// Waits for what another thread makes true; false after a generous deadline.
bool eventually(const std::function<bool()>& condition) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

TEST(WorkPoolTest, RunOnCountsItsWorkQueuedThenBusyThenAsAResultWaitingForItsIoThread) {
  using metrics::WorkKind;
  std::latch holder_started(1);
  std::latch release_holder(1);
  std::latch work_started(1);
  std::latch finish_work(1);
  int result = 0;
  // The context is run step by step on this thread, so a result posted to it waits until the
  // test lets it run.
  boost::asio::io_context io(1);
  WorkPool pool(1, "test-pool");
  pool.post(WorkPool::Task([&] {
    holder_started.count_down();
    release_holder.wait();
  }));
  holder_started.wait();
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        result = co_await run_on(pool, WorkKind::Read, [&] {
          work_started.count_down();
          finish_work.wait();
          return 7;
        });
      },
      boost::asio::detached);
  io.poll();  // up to the hand-over: the pool's one thread is taken, so the work waits
  EXPECT_EQ(queued(WorkKind::Read), 1);
  EXPECT_EQ(busy(WorkKind::Read), 0);

  release_holder.count_down();
  work_started.wait();
  EXPECT_EQ(queued(WorkKind::Read), 0);
  EXPECT_EQ(busy(WorkKind::Read), 1);

  finish_work.count_down();
  EXPECT_TRUE(eventually([] { return queued(WorkKind::Io) == 1; }));
  EXPECT_TRUE(eventually([] { return busy(WorkKind::Read) == 0; }));
  EXPECT_EQ(result, 0);

  io.run();
  EXPECT_EQ(result, 7);
  EXPECT_EQ(queued(WorkKind::Io), 0);
  EXPECT_EQ(busy(WorkKind::Io), 0);
  for (const WorkKind kind : {WorkKind::Read, WorkKind::Write, WorkKind::File}) {
    EXPECT_EQ(queued(kind), 0);
    EXPECT_EQ(busy(kind), 0);
  }
}

}  // namespace
}  // namespace orvo::threads
