// Reads on the pool beside the writer: they never wait for a commit, each sees one snapshot, and
// every read that starts after a write was acknowledged sees that write.

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "db/db.hpp"
#include "db/wal_bound.hpp"
#include "e2e/support/server_process.hpp"

namespace orvo::db {
namespace {

class ReadersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = open(dir_.path() / "collab.db");
    db_->lock()->exec("CREATE TABLE notes (id INTEGER PRIMARY KEY)");
  }

  static void insert_note(Conn& conn, std::int64_t id) {
    conn.prepare("INSERT INTO notes (id) VALUES (?1)").bind(1, id).run();
  }

  static std::int64_t count_notes(Conn& conn) {
    return conn.query_int64("SELECT COUNT(*) FROM notes").value_or(-1);
  }

  static bool has_note(Conn& conn, std::int64_t id) {
    return conn.query_int64_bound("SELECT 1 FROM notes WHERE id = ?1", id).has_value();
  }

  test::TempDir dir_;
  std::unique_ptr<Db> db_;
};

// A guard against a read that waits for the writer: the test fails instead of hanging.
template <typename Work>
auto finishes(Work work) {
  auto reading = std::async(std::launch::async, std::move(work));
  EXPECT_EQ(reading.wait_for(std::chrono::seconds(60)), std::future_status::ready)
      << "the read waited for the writer";
  return reading.get();
}

TEST_F(ReadersTest, ReadsGoOnWhileAGroupIsOpenAndKeepTheirSnapshot) {
  std::promise<void> inside;
  std::promise<void> release;
  auto writer = std::async(std::launch::async, [&] {
    db_->write([&](Conn& conn) {
      insert_note(conn, 1);
      inside.set_value();
      release.get_future().wait();
    });
  });
  inside.get_future().wait();

  // Taken while the group is open: the uncommitted note is not there.
  auto before = db_->read();
  EXPECT_EQ(finishes([&] { return count_notes(*before); }), 0);
  // A second reader at the same time, on a connection of its own.
  EXPECT_EQ(finishes([&] { return count_notes(*db_->read()); }), 0);

  release.set_value();
  writer.get();
  // The guard still reads its own snapshot; a guard taken after the acknowledgement sees the
  // write.
  EXPECT_EQ(count_notes(*before), 0);
  EXPECT_EQ(count_notes(*db_->read()), 1);
}

// Writers on several threads hand each acknowledged id to readers on other threads, which must
// find it at once: nothing acknowledged is ever missing from a later read.
TEST_F(ReadersTest, EveryAcknowledgedWriteIsSeenByReadsThatStartAfterIt) {
  constexpr int kWriters = 4;
  constexpr int kPerWriter = 200;
  std::atomic<std::int64_t> acknowledged{0};
  std::atomic<bool> writing{true};
  std::atomic<int> misses{0};
  std::atomic<int> reads{0};

  std::vector<std::thread> readers;
  for (int r = 0; r < 3; ++r) {
    readers.emplace_back([&] {
      while (writing) {
        const std::int64_t highest = acknowledged.load();
        if (highest == 0) continue;
        if (!has_note(*db_->read(), highest)) ++misses;
        ++reads;
      }
    });
  }
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      for (int i = 1; i <= kPerWriter; ++i) {
        const std::int64_t id = static_cast<std::int64_t>(i) * kWriters + w;
        db_->write([&](Conn& conn) { insert_note(conn, id); });
        // Published only after the acknowledgement, and only ever raised.
        std::int64_t seen = acknowledged.load();
        while (seen < id && !acknowledged.compare_exchange_weak(seen, id)) {
        }
      }
    });
  }
  for (auto& writer : writers) writer.join();
  writing = false;
  for (auto& reader : readers) reader.join();

  EXPECT_EQ(misses, 0);
  EXPECT_GT(reads, 0);
  EXPECT_EQ(count_notes(*db_->read()), kWriters * kPerWriter);
}

// Writes of a few pages each, to fill the write-ahead log quickly.
class LogTest : public ReadersTest {
 protected:
  // Each write adds three or four pages to the log: together about three times the size past
  // which the writer starts it over.
  static constexpr int kWrites = kWalRestartFrames;

  void SetUp() override {
    ReadersTest::SetUp();
    db_->lock()->exec(
        "CREATE TABLE pages (id INTEGER PRIMARY KEY, body TEXT);"
        // Flushes would only slow the test down; the log grows the same without them.
        "PRAGMA synchronous = OFF;");
  }

  void write_pages() {
    const std::string body(6000, 'x');
    for (int i = 0; i < kWrites; ++i) {
      db_->write([&](Conn& conn) {
        conn.prepare("INSERT INTO pages (body) VALUES (?1)").bind(1, body).run();
      });
    }
  }

  static std::int64_t count_pages(Conn& conn) {
    return conn.query_int64("SELECT COUNT(*) FROM pages").value_or(-1);
  }
};

// Under load the pool's reads overlap one another without a pause, so some read is always using
// the log when a write begins. The log must still start over now and then instead of growing
// with every commit for as long as the load lasts.
TEST_F(LogTest, StartsOverWhileReadsOverlapWithoutPause) {
  std::atomic<bool> writing{true};
  std::atomic<int> reads{0};
  std::thread relay([&] {
    std::optional<ReadGuard> held;
    while (writing) {
      // The next read begins before the one before it ends.
      ReadGuard next = db_->read();
      if (count_pages(*next) >= 0) ++reads;
      held.reset();
      held.emplace(std::move(next));
    }
  });
  write_pages();
  writing = false;
  relay.join();

  EXPECT_GT(reads, 0);
  const auto log_size = std::filesystem::file_size(dir_.path() / "collab.db-wal");
  const auto page_size =
      static_cast<std::uintmax_t>(db_->lock()->query_int64("PRAGMA page_size").value_or(4096));
  // The frames written before a restart could start over, plus one write's frames of slack.
  EXPECT_LE(log_size, (kWalRestartFrames + 1000) * (page_size + 24) + 32)
      << "the log was never started over";
  EXPECT_EQ(count_pages(*db_->read()), kWrites);
}

// A read that keeps its snapshot for long (a backup holds one for seconds) keeps the log from
// starting over. Its snapshot must stay whole, and the writers must not wait for it at every
// commit: they try again only after the log has grown by another step.
TEST_F(LogTest, ALongReadKeepsItsSnapshotAndHoldsUpNoCommitForLong) {
  auto snapshot = db_->read();
  EXPECT_EQ(count_pages(*snapshot), 0);
  // Waiting out the restart at every commit past the step would take minutes.
  finishes([&] {
    write_pages();
    return 0;
  });
  EXPECT_EQ(count_pages(*snapshot), 0);
  EXPECT_EQ(count_pages(*db_->read()), kWrites);
}

TEST_F(ReadersTest, ReadConnectionsRefuseWrites) {
  EXPECT_ANY_THROW(db_->read()->exec("INSERT INTO notes (id) VALUES (1)"));
  // The refused statement left the connection usable and the pool whole.
  EXPECT_EQ(count_notes(*db_->read()), 0);
}

TEST_F(ReadersTest, WriteHandsBackWhatItsWorkReturns) {
  const std::int64_t id = db_->write([](Conn& conn) {
    insert_note(conn, 7);
    return conn.last_insert_rowid();
  });
  EXPECT_EQ(id, 7);
  EXPECT_TRUE(has_note(*db_->read(), 7));
}

// What a thread that serves many connections may do: it gives up rather than run long, write or
// wait for a connection, and the connection it used goes back to the pool as it was.
TEST_F(ReadersTest, AWaitFreeAttemptGivesUpRatherThanRunLongOrWrite) {
  constexpr std::string_view kLongCount =
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 2000000) "
      "SELECT COUNT(*) FROM n";
  EXPECT_EQ(count_notes(*db_->read()), 0);  // one idle connection from here on
  {
    const WaitFreeAttempt attempt(std::chrono::seconds(60));
    EXPECT_EQ(count_notes(*db_->read()), 0);
    EXPECT_FALSE(attempt.gave_up());
  }
  {
    const WaitFreeAttempt attempt(std::chrono::microseconds(100));
    EXPECT_ANY_THROW(db_->read()->query_int64(kLongCount));
    EXPECT_TRUE(attempt.gave_up());
  }
  // The same connection, back in the pool, runs it to the end.
  EXPECT_EQ(db_->read()->query_int64(kLongCount), 2000000);
  {
    const WaitFreeAttempt attempt(std::chrono::seconds(60));
    EXPECT_ANY_THROW(db_->write([](Conn& conn) { insert_note(conn, 1); }));
    EXPECT_TRUE(attempt.gave_up());
  }
  EXPECT_EQ(count_notes(*db_->read()), 0);
  // The next attempt starts afresh.
  const WaitFreeAttempt attempt(std::chrono::seconds(60));
  EXPECT_FALSE(attempt.gave_up());
}

TEST_F(ReadersTest, AWaitFreeAttemptOpensNoConnection) {
  EXPECT_EQ(count_notes(*db_->read()), 0);
  const WaitFreeAttempt attempt(std::chrono::seconds(60));
  const ReadGuard first = db_->read();
  EXPECT_FALSE(attempt.gave_up());
  EXPECT_ANY_THROW(db_->read());
  EXPECT_TRUE(attempt.gave_up());
}

// Counts to `n` in one statement: a read whose cost is known without any data.
std::string counting_to(std::int64_t n) {
  return "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
         std::to_string(n) + ") SELECT COUNT(*) FROM n";
}

// Far beyond a millisecond on any machine; it ends, slowly, should the limit not hold.
const std::string kLongRead = counting_to(100'000'000);

TEST_F(ReadersTest, AReadPastItsTimeLimitIsCutShortAndItsReaderServesTheNext) {
  db_->set_read_time_limit(std::chrono::milliseconds(1));
  const Conn* cut_short = nullptr;
  {
    auto guard = db_->read();
    cut_short = &*guard;
    try {
      guard->query_int64(kLongRead);
      ADD_FAILURE() << "the read ran to its end";
    } catch (const ReadTimeLimitExceeded& e) {
      EXPECT_EQ(e.limit(), std::chrono::milliseconds(1));
      EXPECT_STREQ(e.what(), "read exceeded 1 ms");
    }
  }

  db_->set_read_time_limit(std::chrono::minutes(1));
  auto guard = db_->read();
  EXPECT_EQ(&*guard, cut_short) << "the reader was closed instead of given back";
  EXPECT_EQ(guard->query_int64(counting_to(100'000)), 100'000);
}

TEST_F(ReadersTest, TheWatchSeesALimitPassedUnderCodeThatSwallowedTheFailure) {
  db_->set_read_time_limit(std::chrono::milliseconds(1));
  {
    const ReadTimeWatch watch;
    EXPECT_FALSE(watch.limit_passed());
    try {
      db_->read()->query_int64(kLongRead);
    } catch (const std::exception&) {
      // As a handler that makes do without the rows would.
    }
    EXPECT_EQ(watch.limit_passed(), std::chrono::milliseconds(1));
  }
  const ReadTimeWatch next;
  EXPECT_FALSE(next.limit_passed()) << "a new watch starts clean";
}

TEST_F(ReadersTest, WithoutALimitAReadRunsToItsEnd) {
  const ReadTimeWatch watch;
  EXPECT_EQ(db_->read()->query_int64(counting_to(100'000)), 100'000);
  EXPECT_FALSE(watch.limit_passed());
}

}  // namespace
}  // namespace orvo::db
