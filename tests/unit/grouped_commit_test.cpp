#include <atomic>
#include <chrono>
#include <future>
#include <latch>
#include <memory>
#include <numeric>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "db/db.hpp"
#include "e2e/support/server_process.hpp"
#include "metrics/instruments.hpp"

namespace orvo::db {
namespace {

class GroupedCommitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = open(dir_.path() / "collab.db");
    // The foreign key is deferred, so a child without a parent passes its INSERT and is noticed
    // when the transaction commits.
    db_->lock()->exec(
        "CREATE TABLE notes (id INTEGER PRIMARY KEY, body TEXT NOT NULL);"
        "CREATE TABLE parents (id INTEGER PRIMARY KEY);"
        "CREATE TABLE children (id INTEGER PRIMARY KEY, parent_id INTEGER REFERENCES parents(id) "
        "DEFERRABLE INITIALLY DEFERRED);");
  }

  void insert_note(Conn& conn, std::int64_t id) {
    conn.prepare("INSERT INTO notes (id, body) VALUES (?1, 'x')").bind(1, id).run();
  }

  std::set<std::int64_t> stored_notes() {
    std::set<std::int64_t> ids;
    auto conn = db_->lock();
    auto stmt = conn->prepare("SELECT id FROM notes");
    while (stmt.step()) ids.insert(stmt.int64(0));
    return ids;
  }

  // Members are destroyed in reverse order, so db_ goes before the directory that holds its file.
  test::TempDir dir_;
  std::unique_ptr<Db> db_;
};

// Many writers at once: each one's changes, the work it leaves for after the group's calls among
// them, are kept or undone as a unit, whatever else shares its commit, and each caller learns
// its own outcome.
TEST_F(GroupedCommitTest, ConcurrentWritersKeepOrUndoOnlyTheirOwnChanges) {
  constexpr int kThreads = 8;
  constexpr int kPerThread = 50;
  std::atomic<int> failures_seen{0};
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        const std::int64_t id = t * 1000 + i;
        const bool fails = i % 3 == 0;
        try {
          db_->commit_grouped([&](Conn& conn) {
            insert_note(conn, id);
            insert_note(conn, id + 100000);
            conn.after_calls([this, id](Conn& writer) { insert_note(writer, id + 200000); });
            if (fails) throw std::runtime_error("refused " + std::to_string(id));
          });
          EXPECT_FALSE(fails) << id;
        } catch (const std::runtime_error& error) {
          EXPECT_TRUE(fails) << id;
          EXPECT_EQ(error.what(), "refused " + std::to_string(id));
          ++failures_seen;
        }
      }
    });
  }
  for (auto& writer : writers) writer.join();

  std::set<std::int64_t> expected;
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kPerThread; ++i) {
      if (i % 3 == 0) continue;
      expected.insert(t * 1000 + i);
      expected.insert(t * 1000 + i + 100000);
      expected.insert(t * 1000 + i + 200000);
    }
  }
  EXPECT_EQ(stored_notes(), expected);
  EXPECT_EQ(failures_seen, kThreads * 17);
}

// A commit that fails (here a deferred foreign key) reports the failure and keeps nothing, and
// the connection is left ready for the next caller.
TEST_F(GroupedCommitTest, FailedCommitKeepsNothingAndLeavesTheConnectionUsable) {
  EXPECT_ANY_THROW(db_->commit_grouped([&](Conn& conn) {
    insert_note(conn, 1);
    // No parent 42 exists. The callback itself returns normally, and the valid note 1 must vanish
    // with the failed commit.
    conn.exec("INSERT INTO children (id, parent_id) VALUES (1, 42)");
  }));
  EXPECT_TRUE(stored_notes().empty());

  db_->commit_grouped([&](Conn& conn) { insert_note(conn, 2); });
  EXPECT_EQ(stored_notes(), std::set<std::int64_t>{2});
}

// A write lock held elsewhere for a moment (by another process, or by a reader that checks the
// log's index under it) is waited for, even by a call that reads before it writes: a deferred
// transaction that had begun reading would be refused the lock at once, without waiting.
TEST_F(GroupedCommitTest, ACallThatReadsFirstWaitsForAWriteLockHeldElsewhere) {
  auto other = open(dir_.path() / "collab.db");
  std::promise<void> holding;
  std::thread holder([&] {
    auto conn = other->lock();
    conn->exec("BEGIN IMMEDIATE; INSERT INTO notes (id, body) VALUES (-1, 'other')");
    holding.set_value();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    conn->exec("COMMIT");
  });
  holding.get_future().wait();
  EXPECT_NO_THROW(db_->commit_grouped([&](Conn& conn) {
    conn.query_int64("SELECT COUNT(*) FROM notes");
    insert_note(conn, 1);
  }));
  holder.join();
  EXPECT_EQ(stored_notes(), (std::set<std::int64_t>{-1, 1}));
}

// Work left for after the calls fails its whole group when it throws; outside a group it runs
// at once.
TEST_F(GroupedCommitTest, WorkAfterTheCallsThatThrowsKeepsNothing) {
  EXPECT_THROW(db_->commit_grouped([&](Conn& conn) {
    insert_note(conn, 1);
    conn.after_calls([](Conn&) { throw std::runtime_error("index full"); });
  }),
               std::runtime_error);
  EXPECT_TRUE(stored_notes().empty());

  db_->lock()->after_calls([this](Conn& conn) { insert_note(conn, 2); });
  EXPECT_EQ(stored_notes(), std::set<std::int64_t>{2});
}

// The writer's queue as the metrics page shows it: a write that arrives while a group runs
// waits in the queue, and its wait ends when the next group starts.
TEST_F(GroupedCommitTest, WritesQueuedBehindARunningGroupShowInTheQueueDepthAndWait) {
  metrics::Instruments& figures = metrics::instruments();
  const std::uint64_t waits_before = figures.write_wait_us.snapshot().count();
  std::promise<void> first_running;
  std::promise<void> release_first;
  std::thread first([&] {
    db_->commit_grouped([&](Conn& conn) {
      insert_note(conn, 1);
      first_running.set_value();
      release_first.get_future().wait();
    });
  });
  first_running.get_future().wait();
  EXPECT_EQ(figures.write_queue_depth.value(), 0);

  std::thread second([&] { db_->commit_grouped([&](Conn& conn) { insert_note(conn, 2); }); });
  // Queued once the depth says so; polled, as the second thread gives no other sign.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (figures.write_queue_depth.value() != 1 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(figures.write_queue_depth.value(), 1);
  EXPECT_EQ(figures.write_wait_us.snapshot().count(), waits_before + 1);

  release_first.set_value();
  first.join();
  second.join();
  EXPECT_EQ(figures.write_queue_depth.value(), 0);
  EXPECT_EQ(figures.write_wait_us.snapshot().count(), waits_before + 2);
  EXPECT_EQ(stored_notes(), (std::set<std::int64_t>{1, 2}));
}

// A thread that serves calls must never wait for a commit: the write is refused and nothing of it
// is kept. Other threads still write.
TEST_F(GroupedCommitTest, AThreadThatServesCallsIsRefusedAWriteThatWaits) {
  std::thread serving([&] {
    serve_calls_on_this_thread();
    EXPECT_THROW(db_->commit_grouped([&](Conn& conn) { insert_note(conn, 1); }), std::logic_error);
  });
  serving.join();
  db_->commit_grouped([&](Conn& conn) { insert_note(conn, 2); });
  EXPECT_EQ(stored_notes(), (std::set<std::int64_t>{2}));
}

// A write unit that notes which group it ran in: the first member of each group to end its
// calls' stage closes the group's list.
class NotedWrite final : public WriteItem {
 public:
  NotedWrite(int id, std::size_t declared, std::vector<std::vector<int>>& groups,
             std::vector<int>& open, std::latch& done)
      : id_(id), groups_(groups), open_(open), done_(done) {
    bytes = declared;
  }
  void run(Conn& conn) override {
    open_.push_back(id_);
    conn.after_calls([this](Conn&) {
      if (!open_.empty()) groups_.push_back(std::exchange(open_, {}));
    });
  }
  void finish() noexcept override { done_.count_down(); }

 private:
  int id_;
  std::vector<std::vector<int>>& groups_;
  std::vector<int>& open_;
  std::latch& done_;
};

// What is queued while a group runs becomes the next groups, each at most kMaxGroupCalls calls
// and kMaxGroupBytes of their bytes, in the order queued; a call larger than the byte cap has a
// group of its own.
TEST_F(GroupedCommitTest, GroupsAreCappedByCallsAndByBytesInQueueOrder) {
  struct Case {
    std::vector<std::size_t> sizes;
    std::vector<std::size_t> expected_groups;
  };
  constexpr std::size_t kKiB = 1024;
  const std::vector<Case> cases{
      {std::vector<std::size_t>(600, 0), {256, 256, 88}},
      {std::vector<std::size_t>(5, 400 * kKiB), {2, 2, 1}},
      {{10, 5 * kMaxGroupBytes, 10, 10}, {1, 1, 2}},
  };
  for (const Case& c : cases) {
    std::promise<void> first_running;
    std::promise<void> release_first;
    std::thread first([&] {
      db_->commit_grouped([&](Conn&) {
        first_running.set_value();
        release_first.get_future().wait();
      });
    });
    first_running.get_future().wait();

    std::vector<std::vector<int>> groups;
    std::vector<int> open;
    std::latch done(static_cast<std::ptrdiff_t>(c.sizes.size()));
    std::vector<std::unique_ptr<NotedWrite>> items;
    for (std::size_t i = 0; i < c.sizes.size(); ++i) {
      items.push_back(
          std::make_unique<NotedWrite>(static_cast<int>(i), c.sizes[i], groups, open, done));
      db_->submit(*items.back());
    }
    release_first.set_value();
    first.join();
    done.wait();

    std::vector<std::size_t> sizes;
    std::vector<int> order;
    for (const auto& group : groups) {
      sizes.push_back(group.size());
      order.insert(order.end(), group.begin(), group.end());
    }
    EXPECT_EQ(sizes, c.expected_groups);
    std::vector<int> queued(c.sizes.size());
    std::iota(queued.begin(), queued.end(), 0);
    EXPECT_EQ(order, queued);
  }
}

}  // namespace
}  // namespace orvo::db
