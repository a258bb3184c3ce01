// The presence store over user rows that plain SQL wrote: what it reads, and what it writes back.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "call/rpc_error.hpp"
#include "db/db.hpp"
#include "e2e/support/server_process.hpp"
#include "tables/presence.hpp"
#include "tables/row_counts.hpp"

namespace orvo {
namespace {

using nlohmann::json;

// Gives each test a new database whose user rows bypass the store, so they can hold data that the
// store itself would not write.
class PresenceStore : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = db::open(dir_.path() / "collab.db");
    db_->lock()->exec(R"sql(
      INSERT INTO users (id, email, alias, external_id, data) VALUES
        (1, 'a@x', 'a', 'a@x', '{"email":"a@x","id":1,"name":"A","status":7,"viewing_channel_id":null}'),
        (2, 'b@x', 'b', 'b@x', 'not json'),
        (3, 'c@x', 'c', 'c@x', '{"id":3,"last_seen":"2025-01-02 00:00:00","status":"online"}');
      INSERT INTO workspace_members (workspace_id, user_id, data) VALUES (5, 3, '{}'), (5, 2, '{}');
    )sql");
  }

  // Must stay declared before db_: members are destroyed in reverse order, so the database goes
  // before the directory that holds its file.
  test::TempDir dir_;
  std::unique_ptr<db::Db> db_;
};

TEST_F(PresenceStore, ASavedRecordKeepsWhatItDoesNotName) {
  auto conn = db_->lock();
  auto record = store::presence::get(*conn, 1);
  EXPECT_EQ(record.status, std::nullopt);  // 7 is no status
  EXPECT_TRUE(record.viewing_channel_id.is_null());
  // `rest` collects what has no field of its own, and also the status 7, which could not be read
  // as one. That is how save can write it back.
  EXPECT_EQ(record.rest, json::parse(R"({"email":"a@x","status":7})"));
  record.last_seen = "2025-01-03 00:00:00";
  record.viewing_channel_id = 4;
  store::presence::save(*conn, 1, record);
  auto stmt = conn->prepare("SELECT data FROM users WHERE id = 1");
  ASSERT_TRUE(stmt.step());
  // The 7 and the email survive, while the null channel has become 4.
  EXPECT_EQ(stmt.text(0),
            R"({"email":"a@x","id":1,"last_seen":"2025-01-03 00:00:00","name":"A","status":7,)"
            R"("viewing_channel_id":4})");
}

TEST_F(PresenceStore, ListsReadUnparsableRowsAsRecordsThatNameNothing) {
  auto conn = db_->lock();
  const auto ids = [](const std::vector<store::Presence>& records) {
    json out = json::array();
    for (const auto& record : records) out.push_back(record.id ? json(*record.id) : json());
    return out;
  };
  const auto all = store::presence::list(*conn);
  // The broken second row keeps its place as a record without an id, so one bad row does not fail
  // the list.
  EXPECT_EQ(ids(all), json::parse("[1, null, 3]"));
  EXPECT_TRUE(all[1].rest.is_null());
  EXPECT_EQ(store::presence::list_workspace(*conn, 5).size(), 2u);
  EXPECT_TRUE(store::presence::list_workspace(*conn, 6).empty());
  // 2^63 is one more than a signed 64-bit integer can hold. It must match nothing rather than wrap
  // to a negative id.
  EXPECT_TRUE(store::presence::list_workspace(*conn, std::uint64_t{1} << 63).empty());
}

TEST_F(PresenceStore, MissingAndUnparsableUsers) {
  auto conn = db_->lock();
  for (const std::uint64_t id : {std::uint64_t{404}, std::uint64_t{1} << 63}) {
    try {
      store::presence::get(*conn, id);
      ADD_FAILURE() << id;
    } catch (const RpcError& e) {
      EXPECT_EQ(e.wire_message(), "User " + std::to_string(id) + " not found");
    }
  }
  // Reading one broken user throws, where the lists above return an empty record.
  EXPECT_THROW(store::presence::get(*conn, 2), RpcError);
  // Saving updates an existing row and never inserts one, so the count stays at three.
  store::presence::save(*conn, 404, store::presence::get(*conn, 3));  // no row: stays missing
  EXPECT_EQ(store::row_counts::users(*conn), 3);
}

}  // namespace
}  // namespace orvo
