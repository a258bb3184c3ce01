// The read cursor store over rows that plain SQL wrote: what it finds, and what it writes.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "call/rpc_error.hpp"
#include "db/db.hpp"
#include "e2e/support/server_process.hpp"
#include "tables/read_cursors.hpp"

namespace orvo {
namespace {

using nlohmann::json;

// 2^63 is one more than the largest signed 64-bit integer, the widest integer SQLite stores, so no
// row can have it as an id.
constexpr std::uint64_t kBeyondSqlite = std::uint64_t{1} << 63;

class ReadCursorStore : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = db::open(dir_.path() / "collab.db");
    // Plain SQL bypasses the store, so these rows can hold a number as a time, text that is not
    // JSON, and a cursor whose channel 9 has no channels row.
    db_->lock()->exec(R"sql(
      INSERT INTO channels (id, workspace_id, data) VALUES (1, 1, '{}'), (2, 1, '{}');
      INSERT INTO read_cursors (channel_id, user_id, data) VALUES
        (1, 3, '{"channel_id":1,"extra":[1],"last_read_at":5,"last_read_msg":null,"user_id":3}'),
        (1, 4, 'not json'),
        (9, 3, '{"channel_id":9,"last_read_msg":2,"user_id":3}');
    )sql");
  }

  test::TempDir dir_;
  // Declared after dir_ and so destroyed before it: the database goes away while its directory
  // object still exists.
  std::unique_ptr<db::Db> db_;
};

TEST_F(ReadCursorStore, FindsTheStoredRecordAsItWasWritten) {
  auto conn = db_->lock();
  const auto cursor = store::read_cursors::find(*conn, 1, 3);
  ASSERT_TRUE(cursor);
  EXPECT_EQ(cursor->channel_id, 1);
  EXPECT_TRUE(cursor->last_read_msg.is_null());
  EXPECT_TRUE(cursor->last_read_at.is_absent());  // 5 is no time text
  // The mistyped 5 and the unnamed extra both come back, so reading a record and writing it out
  // loses neither.
  EXPECT_EQ(store::record_json(*cursor),
            json::parse(R"({"channel_id":1,"extra":[1],"last_read_at":5,"last_read_msg":null,
                            "user_id":3})"));
}

TEST_F(ReadCursorStore, MissingCursors) {
  auto conn = db_->lock();
  EXPECT_FALSE(store::read_cursors::find(*conn, 2, 3));  // no row
  EXPECT_FALSE(store::read_cursors::find(*conn, 9, 3));  // the channel is gone
  EXPECT_FALSE(store::read_cursors::find(*conn, kBeyondSqlite, 3));
  EXPECT_FALSE(store::read_cursors::find(*conn, 1, kBeyondSqlite));
  // Here the row exists, so damaged data raises an error instead of passing for a missing cursor.
  EXPECT_THROW(store::read_cursors::find(*conn, 1, 4), RpcError);  // does not parse
  EXPECT_TRUE(store::read_cursors::unread_counts(*conn, kBeyondSqlite, 3).empty());
  EXPECT_TRUE(store::read_cursors::unread_counts(*conn, 1, kBeyondSqlite).empty());
}

TEST_F(ReadCursorStore, SaveReplacesTheEarlierCursor) {
  auto conn = db_->lock();
  // Built fresh, so it has no extra. The seeded row (1, 3) does, and its absence from the text
  // below shows that save replaces the data whole instead of merging.
  store::ReadCursor cursor;
  cursor.channel_id = 1;
  cursor.user_id = 3;
  cursor.last_read_at = std::string("2025-01-02 00:00:00");
  cursor.last_read_msg = 7;
  store::read_cursors::save(*conn, 1, 3, cursor);
  auto stmt = conn->prepare("SELECT data FROM read_cursors WHERE channel_id = 1 AND user_id = 3");
  ASSERT_TRUE(stmt.step());
  EXPECT_EQ(stmt.text(0),
            R"({"channel_id":1,"last_read_at":"2025-01-02 00:00:00","last_read_msg":7,)"
            R"("user_id":3})");
  // No second row: the pair still has a single cursor.
  EXPECT_FALSE(stmt.step());
}

}  // namespace
}  // namespace orvo
