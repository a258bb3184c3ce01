// The attachment store over rows that plain SQL wrote: what it reads, and what it writes back.

#include <algorithm>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "call/rpc_error.hpp"
#include "db/db.hpp"
#include "e2e/support/server_process.hpp"
#include "tables/attachments.hpp"

namespace orvo {
namespace {

using nlohmann::json;

// Equals 9223372036854775808, one more than the largest signed 64-bit integer, so no SQLite row id
// can equal it.
constexpr std::uint64_t kBeyondRange = std::uint64_t{1} << 63;

class AttachmentStore : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = db::open(dir_.path() / "collab.db");
    // Ids are fixed here because the tests address rows by number. Row 1 carries a size written as
    // text and a key `x`, both of which have to survive a save.
    db_->lock()->exec(R"sql(
      INSERT INTO attachments (id, message_id, data, created_at) VALUES
        (1, NULL, '{"id":1,"storage_path":"a/1/f","size_bytes":"3","x":[1]}', '2025-01-01 00:00:00'),
        (2, NULL, 'not json', '2025-01-01 00:00:00'),
        (3, 9, '{"id":3,"message_id":9,"storage_path":"a/3/f"}', '2025-01-01 00:00:00'),
        (4, NULL, '{"id":4}', NULL),
        (5, NULL, '{"id":5}', '2025-03-01 00:00:00');
    )sql");
  }

  // Reads the column as raw text, past the store's parsing, and takes its own connection; the
  // saving test closes its block first.
  std::string stored_text(std::int64_t id) {
    auto conn = db_->lock();
    auto stmt = conn->prepare("SELECT data FROM attachments WHERE id = ?1");
    stmt.bind(1, id);
    return stmt.step() ? stmt.text(0) : "(no row)";
  }

  test::TempDir dir_;
  std::unique_ptr<db::Db> db_;
};

TEST_F(AttachmentStore, ASavedRecordKeepsWhatItDoesNotName) {
  {
    auto conn = db_->lock();
    auto attachment = store::attachments::find(*conn, 1);
    ASSERT_TRUE(attachment);
    EXPECT_EQ(attachment->storage_path, "a/1/f");
    EXPECT_EQ(attachment->size_bytes, std::nullopt);  // text is no size
    attachment->filename = "f";
    store::attachments::save(*conn, 1, *attachment);
  }
  // The unread size "3" and the key `x` come back unchanged beside the new filename. Keys stand in
  // alphabetical order because nlohmann::json sorts object keys by default, so the text can be
  // compared exactly.
  EXPECT_EQ(stored_text(1),
            R"({"filename":"f","id":1,"size_bytes":"3","storage_path":"a/1/f","x":[1]})");
}

TEST_F(AttachmentStore, MissingAndUnreadableRows) {
  auto conn = db_->lock();
  for (const std::uint64_t id : {std::uint64_t{404}, kBeyondRange}) {
    EXPECT_FALSE(store::attachments::find(*conn, id)) << id;
    EXPECT_EQ(store::attachments::remove(*conn, id), 0) << id;
    // Saving to an id without a row has to pass quietly; an exception here would fail the test.
    store::attachments::save(*conn, id, store::Attachment{});
  }
  try {
    store::attachments::find(*conn, 2);
    ADD_FAILURE() << "an unparsable record was read";
  } catch (const RpcError& e) {
    EXPECT_EQ(e.text(), "Internal: stored record is not valid JSON");
  }
  // Raw text and removal need no parsing, so a record that `find` refuses can still be inspected
  // and deleted. The second removal returns 0 because the first took the row.
  EXPECT_EQ(store::attachments::find_text(*conn, 2), "not json");
  EXPECT_EQ(store::attachments::remove(*conn, 2), 1);
  EXPECT_EQ(store::attachments::remove(*conn, 2), 0);
}

// What the cleanup of pending uploads reads and deletes.
TEST_F(AttachmentStore, PendingRowsOnly) {
  auto conn = db_->lock();
  auto old = store::attachments::pending_before(*conn, "2025-02-01 00:00:00");
  std::sort(old.begin(), old.end());
  // Row 3 is claimed; row 4 has no creation time; row 5 is newer.
  EXPECT_EQ(old, (std::vector<std::int64_t>{1, 2}));

  EXPECT_FALSE(store::attachments::find_pending(*conn, 3));
  EXPECT_EQ(store::attachments::find_pending(*conn, 1)->storage_path, "a/1/f");
  // Unlike `find`, this does not throw on row 2: it gives a record without a path whose JSON is
  // null, so a caller can still go on to remove the row.
  const auto unreadable = store::attachments::find_pending(*conn, 2);
  ASSERT_TRUE(unreadable);
  EXPECT_EQ(unreadable->storage_path, std::nullopt);
  EXPECT_EQ(store::record_json(*unreadable), nullptr);

  // A claimed row is left alone: the count is 0 and row 3 can still be found afterwards.
  EXPECT_EQ(store::attachments::remove_pending(*conn, 3), 0);
  EXPECT_EQ(store::attachments::remove_pending(*conn, 2), 1);
  EXPECT_TRUE(store::attachments::find(*conn, 3));
}

TEST_F(AttachmentStore, ANewRowIsAPendingUploadFromTheStart) {
  auto conn = db_->lock();
  const auto id = store::attachments::add_pending_row(*conn, "2025-04-01 00:00:00");
  // The fixture's highest id is 5, so the next row gets 6.
  EXPECT_EQ(id, 6);
  store::Attachment record;
  record.id = id;
  // An explicit null is written out as `"message_id":null`, while fields left unset, such as the
  // filename, are absent from the JSON compared below.
  record.message_id = store::kNull;
  record.uploaded_by = 7;
  record.size_bytes = 10;
  store::attachments::save(*conn, 6, record);
  // No planted row names an uploader, so user 7's usage is this one file of 10 bytes.
  const auto usage = store::attachments::pending_usage(*conn, 7);
  EXPECT_EQ(usage.files, 1);
  EXPECT_EQ(usage.bytes, 10);
  const auto old = store::attachments::pending_before(*conn, "2025-05-01 00:00:00");
  EXPECT_NE(std::find(old.begin(), old.end(), 6), old.end());
  EXPECT_EQ(store::record_json(*store::attachments::find(*conn, 6)),
            json::parse(R"({"id":6,"message_id":null,"size_bytes":10,"uploaded_by":7})"));
}

}  // namespace
}  // namespace orvo
