// The stores' shared reads: what each does with rows that do not parse or name nobody.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "db/db.hpp"
#include "e2e/support/server_process.hpp"
#include "tables/channels.hpp"
#include "tables/stored_records.hpp"
#include "tables/users.hpp"
#include "tables/workspaces.hpp"

namespace orvo {
namespace {

using nlohmann::json;

TEST(StoredRecords, OnlyTextThatDoesNotParseMeetsThePolicy) {
  struct Case {
    std::string text;
    // The policy counts only once parsing has failed: `7` under AsNull stays 7, while the empty
    // text becomes null.
    Unparsable policy;
    // nullopt means the row is dropped, which is not the same as a present JSON null: `{broken`
    // under Skip gives the first, the empty text under AsNull the second.
    std::optional<json> record;
  };
  const std::vector<Case> cases{
      {R"({"id":1})", Unparsable::Skip, json{{"id", 1}}},
      // Stored values that parse keep their place whatever they are.
      {"null", Unparsable::Skip, json(nullptr)},
      {"[]", Unparsable::AsEmptyObject, json::array()},
      {"7", Unparsable::AsNull, json(7)},
      {"{broken", Unparsable::Skip, std::nullopt},
      {"", Unparsable::AsNull, json(nullptr)},
      {"{broken", Unparsable::AsEmptyObject, json::object()},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_record(c.text, c.policy), c.record) << c.text;
  }
}

class StoreRows : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = db::open(dir_.path() / "collab.db");
    auto conn = db_->lock();
    // Channel 6 was deleted; its membership rows stayed behind.
    conn->exec(R"sql(
      INSERT INTO channels (id, workspace_id, data) VALUES (5, 1, '{}');
      INSERT INTO channel_members (channel_id, user_id, data) VALUES
        (5, 9, '{"role":"admin"}'), (5, 3, '{broken'), (5, 'x', '{}'), (5, -2, '{}'),
        (6, 9, '{"role":"admin"}');
      INSERT INTO users (id, email, data) VALUES (1, 'a', '{"id":1}'), (2, 'b', 'not json'),
        (3, 'c', '{"id":3}');
    )sql");
  }

  // Members are destroyed in reverse order, so `db_` goes before the directory that holds its
  // file.
  test::TempDir dir_;
  std::unique_ptr<db::Db> db_;
};

TEST_F(StoreRows, MembershipsNameUsersOfLiveChannelsOnly) {
  auto conn = db_->lock();
  // Of the four rows for channel 5, 'x' and -2 are not unsigned ids and drop out. User 3 stays
  // although its data does not parse, and the ids come back ascending although 9 was inserted
  // first.
  EXPECT_EQ(store::channels::member_ids(*conn, 5), (std::vector<std::uint64_t>{3, 9}));
  EXPECT_TRUE(store::channels::member_ids(*conn, 6).empty());
  EXPECT_TRUE(store::channels::is_member(*conn, 5, 3));
  EXPECT_FALSE(store::channels::is_member(*conn, 6, 9));
  EXPECT_TRUE(store::channels::is_admin(*conn, 5, 9));
  EXPECT_FALSE(store::channels::is_admin(*conn, 5, 3));  // an unparsable membership has no role
}

TEST_F(StoreRows, UsersGatheredByIdKeepTheirOrder) {
  auto conn = db_->lock();
  // The record of user 2 does not parse and 404 has no row, so both drop out without leaving a
  // null; 3 stays ahead of 1, as requested.
  EXPECT_EQ(store::users::gather(*conn, {3, 2, 404, 1}), json::parse(R"([{"id":3},{"id":1}])"));
}

TEST_F(StoreRows, ReadsThatDenyRatherThanFail) {
  auto conn = db_->lock();
  // With the tables gone the membership queries fail: the plain reads throw, the `_or_false` ones
  // answer false.
  conn->exec("DROP TABLE channel_members; DROP TABLE workspace_members");
  EXPECT_THROW(store::channels::is_member(*conn, 5, 3), std::exception);
  EXPECT_FALSE(store::channels::is_member_or_false(*conn, 5, 3));
  EXPECT_THROW(store::workspaces::has_member(*conn, 1, 3), std::exception);
  EXPECT_FALSE(store::workspaces::has_member_or_false(*conn, 1, 3));
  // The channels table is still there at this point; once it is dropped below, the failed read
  // gives nullopt instead of throwing.
  EXPECT_EQ(store::channels::workspace_of(*conn, 5), 1u);
  conn->exec("DROP TABLE channels");
  EXPECT_EQ(store::channels::workspace_of(*conn, 5), std::nullopt);
}

}  // namespace
}  // namespace orvo
