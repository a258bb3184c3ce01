// The engine's reads of a database file for the admin tool, and its snapshot copy, over rows that
// plain SQL wrote.

#include <cstdint>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include <gtest/gtest.h>

#include "db/db.hpp"
#include "db/file_checks.hpp"
#include "db/snapshot_copy.hpp"
#include "e2e/support/server_process.hpp"

namespace orvo {
namespace {

// Each test gets a new database file in its own temporary directory, seeded with plain SQL through
// a writable handle that stays open, and then reads the file back by path through read-only
// connections. The read tests fix what counts as a table, which rows name a blob, and when a blob
// seen earlier is still named. The copy tests hand a recording progress object to the copier and
// compare what it was told with the file on disk. They all share the seed rows, so changing one
// can move the expected values of several tests.
class FileChecks : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = db::open(dir_.path() / "collab.db");
    // Of the four attachments only 1 and 2 name a blob: 3 is not JSON and 4 has a null path, yet
    // both still count as rows. In SQL a doubled quote inside a quoted name stands for one quote.
    db_->lock()->exec(R"sql(
      INSERT INTO attachments (id, message_id, data) VALUES
        (2, 9, '{"storage_path":"attachments/2/b"}'),
        (1, 9, '{"storage_path":"attachments/1/a"}'),
        (3, 9, 'not json'),
        (4, 9, '{"storage_path":null}');
      INSERT INTO documents (id, workspace_id, data) VALUES (1, 1, '{"storage_path":"documents/1/d"}');
      CREATE TABLE "odd ""name"" here" (x);
      INSERT INTO "odd ""name"" here" VALUES (1), (2);
      INSERT INTO messages_fts (rowid, content, channel) VALUES (1, 'one', 1), (2, 'two', 1);
    )sql");
  }

  // Declared before db_ and so destroyed after it: the handle closes while the directory object
  // still exists.
  test::TempDir dir_;
  std::unique_ptr<db::Db> db_;
};

TEST_F(FileChecks, RowCountsNameEachTableAsSpelledWithoutSQLitesOrTheIndexsInnerTables) {
  const auto counts = db::table_row_counts(*db::open_read_only(dir_.path() / "collab.db"));
  EXPECT_EQ(counts.at("odd \"name\" here"), 2);
  EXPECT_EQ(counts.at("attachments"), 4);
  EXPECT_EQ(counts.at("messages_fts"), 2);
  for (const auto& [name, count] : counts) {
    // With start position 0, rfind can match only at the front, so 0 means the name has the
    // prefix. The index table itself passes the next check because it lacks the trailing
    // underscore.
    EXPECT_NE(name.rfind("sqlite_", 0), 0u) << name;        // sqlite_sequence is SQLite's own
    EXPECT_NE(name.rfind("messages_fts_", 0), 0u) << name;  // the index's shadow tables
  }
}

TEST_F(FileChecks, NamedBlobsAreAttachmentsThenDocumentsInIdOrderAndOnlyRowsWithAPath) {
  const auto blobs = db::named_blobs(*db::open_read_only(dir_.path() / "collab.db"));
  std::vector<std::string> seen;
  for (const auto& blob : blobs) {
    seen.push_back(blob.owner + " " + std::to_string(blob.id) + " " + blob.path);
  }
  EXPECT_EQ(seen,
            (std::vector<std::string>{"attachment 1 attachments/1/a",
                                      "attachment 2 attachments/2/b", "document 1 documents/1/d"}));
}

TEST_F(FileChecks, StillNamesOnlyTheRowsOwnPathAndRefusesAnUnknownOwner) {
  const auto conn = db::open_read_only(dir_.path() / "collab.db");
  const struct {
    db::NamedBlob blob;
    bool named;
  } cases[] = {
      {{"attachment", 1, "attachments/1/a"}, true},
      {{"attachment", 1, "attachments/2/b"}, false},  // another row's path
      {{"attachment", 3, "attachments/3/c"}, false},  // a record that does not parse
      {{"attachment", 7, "attachments/7/g"}, false},  // no row
      {{"document", 1, "documents/1/d"}, true},
      {{"document", 2, "attachments/1/a"}, false},
  };
  // Owner, id and path must agree on one row: document 2 fails although attachment 1 does hold
  // that path.
  for (const auto& c : cases) {
    EXPECT_EQ(db::still_names(*conn, c.blob), c.named) << c.blob.owner << " " << c.blob.id;
  }
  // An unknown owner throws instead of returning false, so it cannot be mistaken for a path that
  // no row names.
  EXPECT_THROW(db::still_names(*conn, {"user", 1, "attachments/1/a"}), std::invalid_argument);
}

// Counts what the copy reports, in the order it reports it.
class RecordedSteps final : public db::CopyProgress {
 public:
  void started(std::uint64_t total_bytes) override {
    events += "started;";
    total = total_bytes;
  }
  void copied(std::uint64_t bytes) override {
    // Only bytes reported before any other event leave a mark, so the expected string does not
    // depend on how many steps the copy takes.
    if (events.empty()) events += "copied before start;";
    copied_bytes += bytes;
  }
  void finished() override { events += "finished;"; }

  std::string events;
  std::uint64_t total = 0;
  std::uint64_t copied_bytes = 0;
};

TEST_F(FileChecks, SnapshotCopyHoldsTheRowsAndReportsEveryByteBetweenStartAndFinish) {
  // Enough rows for the copy to take several steps.
  db_->lock()->exec(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 5000) "
      "INSERT INTO \"odd \"\"name\"\" here\" SELECT randomblob(1000) FROM n");
  const auto copy = dir_.path() / "copy.db";
  RecordedSteps steps;
  db::copy_snapshot(dir_.path() / "collab.db", copy, steps);

  EXPECT_EQ(steps.events, "started;finished;");
  EXPECT_EQ(steps.copied_bytes, steps.total);
  EXPECT_EQ(steps.total, std::filesystem::file_size(copy));
  const auto conn = db::open_read_only(copy);
  // The 2 seeded rows plus the 5000 that the recursive query generates, i running from 1 to 5000.
  EXPECT_EQ(db::table_row_counts(*conn).at("odd \"name\" here"), 5002);
  // The user version lives in the database header, not in a table, so matching rows alone would
  // not show that it was carried over.
  EXPECT_EQ(db::user_version(*conn),
            db::user_version(*db::open_read_only(dir_.path() / "collab.db")));
  EXPECT_TRUE(db::integrity_findings(*conn).empty());
  // Without a write-ahead log beside it, the copy is complete as a single file.
  EXPECT_FALSE(std::filesystem::exists(copy.string() + "-wal"));
}

TEST_F(FileChecks, SnapshotCopyThatCannotCreateItsFileSaysWhichAndCopiesNothing) {
  // Nothing creates the "missing" directory, so creating a file inside it must fail.
  const auto copy = dir_.path() / "missing" / "copy.db";
  RecordedSteps steps;
  try {
    db::copy_snapshot(dir_.path() / "collab.db", copy, steps);
    FAIL() << "the copy was made";
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code(), std::errc::no_such_file_or_directory);
    EXPECT_NE(std::string(e.what()).find("cannot create " + copy.string()), std::string::npos);
  }
  // An early copied() call would have left its mark too, so an empty string rules out all three
  // callbacks.
  EXPECT_EQ(steps.events, "");
}

}  // namespace
}  // namespace orvo
