// A coroutine's write unit: queued without holding the coroutine's thread, resumed on that
// thread once its group is durable, with its work's result or its error.

#include <atomic>
#include <future>
#include <latch>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "db/db.hpp"
#include "db/write_async.hpp"
#include "e2e/support/server_process.hpp"

namespace orvo::db {
namespace {

namespace asio = boost::asio;

struct Outcome {
  std::optional<std::int64_t> id;
  std::string error;
  std::thread::id resumed_on;
};

asio::awaitable<void> insert(Db& db, int i, std::latch& queued, Outcome& outcome) {
  try {
    auto pending = write_async(db, 0, [i](Conn& conn) {
      if (i % 5 == 0) throw std::runtime_error("refused " + std::to_string(i));
      conn.prepare("INSERT INTO notes (id) VALUES (?1)").bind(1, std::int64_t{i}).run();
      return conn.last_insert_rowid();
    });
    queued.count_down();
    outcome.id = co_await std::move(pending);
  } catch (const std::runtime_error& e) {
    outcome.error = e.what();
  }
  outcome.resumed_on = std::this_thread::get_id();
}

// Sixty-four coroutines on one thread all reach their write while the writer is busy: none of
// them holds the thread while it waits. Each resumes there with its own outcome.
TEST(WriteAsync, CoroutinesOnOneThreadAllQueueAndEachResumesThereWithItsOutcome) {
  test::TempDir dir;
  const auto db = open(dir.path() / "collab.db");
  db->lock()->exec("CREATE TABLE notes (id INTEGER PRIMARY KEY)");

  std::promise<void> writer_busy;
  std::promise<void> release_writer;
  std::thread blocker([&] {
    db->commit_grouped([&](Conn&) {
      writer_busy.set_value();
      release_writer.get_future().wait();
    });
  });
  writer_busy.get_future().wait();

  constexpr int kCalls = 64;
  std::latch queued(kCalls);
  std::vector<Outcome> outcomes(kCalls);
  asio::io_context io;
  for (int i = 0; i < kCalls; ++i) {
    asio::co_spawn(io, insert(*db, i, queued, outcomes[i]), asio::detached);
  }
  std::thread::id io_thread_id;
  std::thread io_thread([&] {
    io_thread_id = std::this_thread::get_id();
    io.run();
  });
  queued.wait();
  release_writer.set_value();
  blocker.join();
  io_thread.join();

  for (int i = 0; i < kCalls; ++i) {
    const Outcome& outcome = outcomes[i];
    EXPECT_EQ(outcome.resumed_on, io_thread_id) << i;
    if (i % 5 == 0) {
      EXPECT_EQ(outcome.error, "refused " + std::to_string(i));
      EXPECT_FALSE(outcome.id);
    } else {
      EXPECT_EQ(outcome.id, i) << outcome.error;
    }
  }
  EXPECT_EQ(db->lock()->query_int64("SELECT count(*) FROM notes"), kCalls - 13);
}

}  // namespace
}  // namespace orvo::db
