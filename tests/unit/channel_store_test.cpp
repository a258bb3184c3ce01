// The channel store over rows that plain SQL wrote: what it reads, and what it writes back.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "call/rpc_error.hpp"
#include "db/db.hpp"
#include "e2e/support/server_process.hpp"
#include "tables/channels.hpp"

namespace orvo {
namespace {

using nlohmann::json;

// One past the largest signed 64-bit integer, 9223372036854775807. SQLite keeps row ids signed, so
// no row can have this id, and a plain cast would turn it into a negative one. The tests pass it
// to show that such an id is answered like one without a row.
constexpr std::uint64_t kBeyondRange = std::uint64_t{1} << 63;

// GoogleTest builds a new fixture for each test, so each starts from the same planted rows in a
// database of its own and may delete rows or drop tables.
class ChannelStore : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = db::open(dir_.path() / "collab.db");
    // Channel 6 was deleted; its membership rows stayed behind.
    db_->lock()->exec(R"sql(
      INSERT INTO channels (id, workspace_id, data, created_at) VALUES
        (3, 1, '{"extra":[1],"id":3,"name":5,"archived_at":null}', '2025-01-02'),
        (4, 1, 'not json', '2025-01-01'),
        (5, 1, '{"id":5,"kind":"dm"}', '2025-01-02'),
        (7, 1, '[7]', '2025-01-01'),
        (8, 2, '{"id":8}', '2025-01-01'),
        (9, 1, '{"id":9}', '2025-01-01');
      INSERT INTO channel_members (channel_id, user_id, data) VALUES
        (5, 1, '{"role":"admin"}'), (5, 2, '{broken'), (5, 3, '[3]'), (5, 404, '{}'),
        (3, 2, '{"role":"member"}'), (6, 1, '{}'), (6, 2, '{}');
      INSERT INTO users (id, email, data) VALUES (1, 'a', '{"id":1,"name":"Ann"}'),
        (2, 'b', 'not json'), (3, 'c', '{"id":3,"name":7}');
    )sql");
  }

  // The stored text of one row's `data`, or null without the row.
  json data_of(db::Conn& conn, const std::string& table, std::int64_t id) {
    // A table name cannot be a bound parameter, so it is joined into the text; the id is bound.
    // Callers pass literal table names.
    auto stmt = conn.prepare("SELECT data FROM " + table + " WHERE id = ?1");
    stmt.bind(1, id);
    // The text comes back as one JSON string, not parsed, so comparisons cover the exact stored
    // bytes, key order included.
    return stmt.step() ? json(stmt.text(0)) : json();
  }

  // A record without an id shows as -1, which no planted row uses, so it fails the comparison
  // instead of vanishing from the list.
  static std::vector<std::int64_t> ids(const std::vector<store::Channel>& channels) {
    std::vector<std::int64_t> out;
    for (const auto& channel : channels) out.push_back(channel.id.value_or(-1));
    return out;
  }

  // Declared before `db_` because members are destroyed in reverse order: the database closes
  // while its directory object still exists.
  test::TempDir dir_;
  std::unique_ptr<db::Db> db_;
};

TEST_F(ChannelStore, ASavedRecordKeepsWhatItDoesNotName) {
  auto conn = db_->lock();
  auto channel = store::channels::get_record(*conn, 3);
  EXPECT_EQ(channel.id, 3);
  EXPECT_EQ(channel.name, std::nullopt);  // 5 is no name
  EXPECT_TRUE(channel.archived_at.is_null());
  // A value of the wrong type stays in `rest` beside the unknown keys, which is how the 5 survives
  // the save below. `id` and `archived_at` were taken into their own fields and so are absent
  // here.
  EXPECT_EQ(channel.rest, json::parse(R"({"extra":[1],"name":5})"));
  channel.description = "now described";
  store::channels::save(*conn, 3, channel);
  EXPECT_EQ(data_of(*conn, "channels", 3),
            R"({"archived_at":null,"description":"now described","extra":[1],"id":3,"name":5})");
}

TEST_F(ChannelStore, CreateStoresTheRowIdAndColumns) {
  auto conn = db_->lock();
  store::Channel draft;
  draft.workspace_id = 2;
  draft.name = "new";
  draft.created_at = "2025-03-01";
  // An explicit null is written out as a key, while a field left unset, such as `description`,
  // gets no key at all.
  draft.archived_at = store::kNull;
  const auto created = store::channels::create(*conn, draft);
  // The highest planted id is 9, so the new row gets 10.
  EXPECT_EQ(created.id, 10);
  EXPECT_EQ(
      data_of(*conn, "channels", 10),
      R"({"archived_at":null,"created_at":"2025-03-01","id":10,"name":"new","workspace_id":2})");
  EXPECT_EQ(store::channels::workspace_of(*conn, 10), 2u);
  // Channel 8's record names no workspace, so the list must go by the column; finding 10 here
  // shows that create filled it too.
  EXPECT_EQ(ids(store::channels::list(*conn, 2, std::nullopt)), (std::vector<std::int64_t>{8, 10}));
}

TEST_F(ChannelStore, ListsRecordsOfTheWorkspaceOldestFirst) {
  auto conn = db_->lock();
  // Rows that do not parse or hold no object are left out; equal stamps go by id.
  EXPECT_EQ(ids(store::channels::list(*conn, 1, std::nullopt)),
            (std::vector<std::int64_t>{9, 3, 5}));
  // User 2's membership of channel 5 does not parse, yet the channel is listed: the row alone
  // makes a member.
  EXPECT_EQ(ids(store::channels::list(*conn, 1, 2)), (std::vector<std::int64_t>{3, 5}));
  EXPECT_EQ(ids(store::channels::list(*conn, 1, 77)), std::vector<std::int64_t>{});
  EXPECT_TRUE(store::channels::list(*conn, kBeyondRange, std::nullopt).empty());
  EXPECT_TRUE(store::channels::list(*conn, 1, kBeyondRange).empty());
}

TEST_F(ChannelStore, AnyStampButNullArchives) {
  struct Case {
    const char* stored;
    bool archived;
  };
  for (const auto& c : {Case{R"({})", false}, Case{R"({"archived_at":null})", false},
                        Case{R"({"archived_at":"2025-01-01"})", true},
                        Case{R"({"archived_at":5})", true}, Case{R"({"archived_at":{}})", true}}) {
    // The record is parsed directly, without the database. A missing key and a null both mean
    // live; even an empty object archives.
    EXPECT_EQ(store::is_archived(store::read_record<store::Channel>(json::parse(c.stored))),
              c.archived)
        << c.stored;
  }
}

TEST_F(ChannelStore, MissingRows) {
  auto conn = db_->lock();
  // Both ids must take the same path, one that fits the column but has no row and one that does
  // not fit. The error prints the id unsigned, not as a wrapped negative.
  for (const std::uint64_t id : {std::uint64_t{404}, kBeyondRange}) {
    try {
      store::channels::get_record(*conn, id);
      ADD_FAILURE() << id;
    } catch (const RpcError& e) {
      EXPECT_EQ(e.wire_message(), "Ticket " + std::to_string(id) + " not found");
    }
    EXPECT_EQ(store::channels::find_record(*conn, id), std::nullopt);
    EXPECT_FALSE(store::channels::remove(*conn, id));
    // Saving updates an existing row only; the check after the loop shows that no row 404 was
    // made.
    store::channels::save(*conn, id, store::Channel{});
  }
  EXPECT_EQ(data_of(*conn, "channels", 404), json());
  EXPECT_THROW(store::channels::get_record(*conn, 4), RpcError);  // does not parse
  EXPECT_TRUE(store::channels::remove(*conn, 3));
  EXPECT_FALSE(store::channels::remove(*conn, 3));
}

TEST_F(ChannelStore, AddingAndRemovingMembers) {
  auto conn = db_->lock();
  store::ChannelMember joined;
  joined.channel_id = 9;
  joined.user_id = 2;
  joined.role = "member";
  joined.rest["muted"] = false;
  EXPECT_TRUE(store::channels::add_member(*conn, joined));
  // User 2 already belongs to channel 3 as "member". The refused add must not overwrite that role,
  // so the admin check that follows stays false.
  joined.channel_id = 3;
  joined.role = "admin";
  EXPECT_FALSE(store::channels::add_member(*conn, joined));  // already a member: kept
  EXPECT_FALSE(store::channels::is_admin(*conn, 3, 2));
  auto stmt = conn->prepare("SELECT data FROM channel_members WHERE channel_id = 9");
  ASSERT_TRUE(stmt.step());
  EXPECT_EQ(stmt.text(0), R"({"channel_id":9,"muted":false,"role":"member","user_id":2})");

  // Channel 6 has no row of its own, so the removal is refused, and the count at the end finds
  // both of its memberships still there.
  EXPECT_FALSE(store::channels::remove_member(*conn, 6, 1));  // of a deleted channel
  EXPECT_FALSE(store::channels::remove_member(*conn, 3, kBeyondRange));
  EXPECT_TRUE(store::channels::remove_member(*conn, 3, 2));
  EXPECT_FALSE(store::channels::remove_member(*conn, 3, 2));
  EXPECT_FALSE(store::channels::is_member(*conn, 3, 2));
  EXPECT_EQ(conn->query_int64("SELECT COUNT(*) FROM channel_members WHERE channel_id = 6"), 2);
}

TEST_F(ChannelStore, MembersCarryTheirUsersNames) {
  auto conn = db_->lock();
  json listed = json::array();
  for (const auto& member : store::channels::members(*conn, 5)) {
    // Each entry becomes a two-element array of record and name, with null standing for no name.
    listed.push_back({store::record_json(member.membership),
                      member.user_name ? json(*member.user_name) : json()});
  }
  // Memberships that do not parse, or hold no object, are members without a record; a user
  // without a row is left out, one whose record has no text name has no name.
  EXPECT_EQ(listed, json::parse(R"([[{"role":"admin"},"Ann"],[{},null],[{},null]])"));
  EXPECT_TRUE(store::channels::members(*conn, 404).empty());
  EXPECT_TRUE(store::channels::members(*conn, kBeyondRange).empty());
}

TEST_F(ChannelStore, FindsTheDirectMessageOfTwoMembers) {
  auto conn = db_->lock();
  // The pair is given as 2, 1 here and as 1, 2 below: the order of the users does not matter. User
  // 2's unreadable membership counts here as well.
  EXPECT_EQ(store::channels::find_dm(*conn, 2, 1)->id, 5);
  EXPECT_EQ(store::channels::find_dm(*conn, 2, 9), std::nullopt);
  // Channel 3 has member 2 too, but is no direct message.
  conn->exec("INSERT INTO channel_members (channel_id, user_id, data) VALUES (3, 1, '{}')");
  EXPECT_EQ(store::channels::find_dm(*conn, 1, 2)->id, 5);
  EXPECT_EQ(store::channels::find_dm(*conn, 1, kBeyondRange), std::nullopt);
  // Dropping the table makes the lookup itself fail, which must answer as no conversation instead
  // of throwing. It comes last because the lookups above need the table.
  conn->exec("DROP TABLE channel_members");
  EXPECT_EQ(store::channels::find_dm(*conn, 1, 2), std::nullopt);  // cannot be looked up
}

}  // namespace
}  // namespace orvo
