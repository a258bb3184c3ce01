// The group and group-rights stores over rows that plain SQL wrote: what they read, what they
// write back, and the columns they keep in step with the records.

#include <map>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "call/rpc_error.hpp"
#include "db/db.hpp"
#include "e2e/support/server_process.hpp"
#include "tables/group_rights.hpp"
#include "tables/groups.hpp"

namespace orvo {
namespace {

using nlohmann::json;

// Each test starts from three groups and five memberships written by raw SQL, several of them
// holding data that is malformed or of the wrong type. The tests read and write through the store
// functions, then use column() to look at the SQL columns directly, because a record's JSON and
// the columns beside it can differ. Ids carry meaning throughout: groups 3 to 5 exist, so the
// first group created becomes 6, and the number 3 is both a group and a user, which shows whether
// the member type is respected.
class GroupStore : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = db::open(dir_.path() / "collab.db");
    // Group 3 has a key the record type does not know, a name of the wrong type and an explicit
    // null; group 4 does not parse; group 5 is minimal. Group 3 is also the newest, which the
    // listing order relies on. Group 6 has a member but no row of its own.
    db_->lock()->exec(R"sql(
      INSERT INTO groups (id, workspace_id, name, data, created_at) VALUES
        (3, 8, 'Three', '{"extra":[1],"id":3,"name":5,"created_by":null,"workspace_ids":[8,4]}',
         '2025-01-02 00:00:00'),
        (4, 0, 'Four', 'not json', '2025-01-01 00:00:00'),
        (5, 0, 'Five', '{"id":5,"name":"Five"}', '2025-01-01 00:00:00');
      INSERT INTO group_members (group_id, member_id, member_type, data) VALUES
        (3, 5, 'group', '{"added_at":"t","member_id":5,"note":1}'), (3, 2, 'user', '{broken'),
        (5, 3, 'group', '{}'), (5, 2, 'user', '{}'), (6, 3, 'user', '{}');
    )sql");
  }

  // The first column of every row, as JSON text.
  static json column(db::Conn& conn, const std::string& sql) {
    // Values are read as text, so a workspace id of 8 comes back as "8" and expectations must use
    // strings. SQL NULL becomes JSON null, and a query without rows gives an empty array.
    auto stmt = conn.prepare(sql);
    json out = json::array();
    while (stmt.step()) out.push_back(stmt.is_null(0) ? json() : json(stmt.text(0)));
    return out;
  }

  test::TempDir dir_;
  std::unique_ptr<db::Db> db_;
};

TEST_F(GroupStore, ASavedGroupKeepsWhatItDoesNotName) {
  auto conn = db_->lock();
  auto group = store::groups::get(*conn, 3);
  EXPECT_EQ(group.id, 3);
  EXPECT_EQ(group.name, std::nullopt);  // 5 is no name
  EXPECT_TRUE(group.created_by.is_null());
  // The rest holds whatever did not fit a typed field. The numeric name stays here, which is how
  // it survives the save below, while id and created_by have moved into their own fields.
  EXPECT_EQ(group.rest, json::parse(R"({"extra":[1],"name":5,"workspace_ids":[8,4]})"));
  group.description = "now described";
  store::groups::save(*conn, 3, group);
  EXPECT_EQ(store::record_json(store::groups::get(*conn, 3)),
            json::parse(R"({"created_by":null,"description":"now described","extra":[1],"id":3,
                            "name":5,"workspace_ids":[8,4]})"));
  // The name column is create's; only the workspace column follows the record.
  EXPECT_EQ(column(*conn, "SELECT name FROM groups WHERE id = 3"), json::parse(R"(["Three"])"));
  EXPECT_EQ(column(*conn, "SELECT workspace_id FROM groups WHERE id = 3"), json::parse(R"(["8"])"));
}

TEST_F(GroupStore, TheWorkspaceColumnIsTheFirstListedWorkspace) {
  struct Case {
    const char* workspace_ids;  // nullptr: no such key
    const char* column;
  };
  // Only the first element counts, and it must be a non-negative integer: ["8",4] gives 0 rather
  // than falling through to 4. A missing key, an empty list and a bare number give 0 as well.
  const std::vector<Case> cases{{"[8,4]", "8"},      {"[]", "0"}, {nullptr, "0"},
                                {R"(["8",4])", "0"}, {"7", "0"},  {"[-2]", "0"}};
  for (const auto& c : cases) {
    store::Group group;
    group.name = "G";
    if (c.workspace_ids) group.rest["workspace_ids"] = json::parse(c.workspace_ids);
    auto conn = db_->lock();
    const std::int64_t id = *store::groups::create(*conn, group).id;
    const std::string of_id = "SELECT workspace_id FROM groups WHERE id = " + std::to_string(id);
    EXPECT_EQ(column(*conn, of_id), json::array({c.column}))
        << "create " << (c.workspace_ids ? c.workspace_ids : "none");
    // Group 3 starts with 8 in this column, so the first case leaves it unchanged; the step to 0
    // in the second case is what shows that save writes it.
    store::groups::save(*conn, 3, group);
    EXPECT_EQ(column(*conn, "SELECT workspace_id FROM groups WHERE id = 3"),
              json::array({c.column}))
        << "save " << (c.workspace_ids ? c.workspace_ids : "none");
  }
}

TEST_F(GroupStore, CreateStoresTheRowIdInTheRecordAndItsColumns) {
  store::Group draft;
  draft.name = "Six";
  // An explicit null is stored as a key with a null value, unlike an unset field, which leaves the
  // key out.
  draft.created_by = store::kNull;
  draft.created_at = "2025-02-01 00:00:00";
  draft.rest["workspace_ids"] = json::array({4});
  auto conn = db_->lock();
  // The highest seeded id is 5, so the new row gets 6, and the record read back below carries that
  // id although the draft had none.
  EXPECT_EQ(store::groups::create(*conn, draft).id, 6);
  EXPECT_EQ(store::record_json(store::groups::get(*conn, 6)),
            json::parse(R"({"created_at":"2025-02-01 00:00:00","created_by":null,"id":6,
                            "name":"Six","workspace_ids":[4]})"));
  // In SQLite, joining with NULL gives NULL, so this one string also proves that none of the three
  // columns is NULL.
  EXPECT_EQ(column(*conn,
                   "SELECT name || '|' || workspace_id || '|' || created_at FROM groups "
                   "WHERE id = 6"),
            json::parse(R"(["Six|4|2025-02-01 00:00:00"])"));
  // Without a creation time in the record the column stays NULL; no current time is filled in.
  // This second group gets id 7.
  draft.created_at.reset();
  store::groups::create(*conn, draft);
  EXPECT_EQ(column(*conn, "SELECT created_at FROM groups WHERE id = 7"), json::array({nullptr}));
}

TEST_F(GroupStore, MissingAndUnparsableGroups) {
  auto conn = db_->lock();
  // The second id is 9223372036854775808, one more than a signed 64-bit row id can hold. It has to
  // behave like any absent group and not wrap round to a negative id.
  for (const std::uint64_t id : {std::uint64_t{404}, std::uint64_t{1} << 63}) {
    EXPECT_EQ(store::groups::find(*conn, id), std::nullopt) << id;
    EXPECT_FALSE(store::groups::exists(*conn, id));
    try {
      store::groups::get(*conn, id);
      ADD_FAILURE() << id;
    } catch (const RpcError& e) {
      EXPECT_EQ(e.to_wire()["code"], -32603);
      EXPECT_EQ(e.text(), "Internal: group " + std::to_string(id) + " not found");
    }
    EXPECT_FALSE(store::groups::remove(*conn, id));
  }
  EXPECT_TRUE(store::groups::exists(*conn, 4));
  // A row that exists but does not parse throws, so callers can tell damaged data from a missing
  // group, for which find returns nullopt.
  EXPECT_THROW(store::groups::find(*conn, 4), RpcError);  // does not parse

  // Oldest first, then by id; the unparsable group is left out.
  std::vector<std::int64_t> listed;
  // Group 5 dates from January 1 and group 3 from January 2. Group 4 shares the date of group 5
  // and would come before it by id if it parsed. A record without an id would show up as -1.
  for (const auto& group : store::groups::list(*conn)) listed.push_back(group.id.value_or(-1));
  EXPECT_EQ(listed, (std::vector<std::int64_t>{5, 3}));
}

TEST_F(GroupStore, RemovingAGroupTakesItsMembershipsBothWays) {
  auto conn = db_->lock();
  // This has to delete the rows where 3 is the container, (3,5) and (3,2), as well as the row
  // where it is the member group, (5,3).
  EXPECT_TRUE(store::groups::remove(*conn, 3));
  EXPECT_FALSE(store::groups::remove(*conn, 3));
  EXPECT_TRUE(store::groups::memberships(*conn, 3).empty());
  // Group 5 loses group 3 but keeps user 2; user 3 is no group and keeps its membership.
  const auto left = store::groups::memberships(*conn, 5);
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].member_type, "user");
  EXPECT_EQ(left[0].member_id, 2);
  // The row (6,3) has type user, so the removal must match on the member type and not on the
  // number alone.
  EXPECT_EQ(store::groups::groups_with_user(*conn, 3), std::vector<std::int64_t>{6});
}

TEST_F(GroupStore, MembershipsAndTheGraphReads) {
  auto conn = db_->lock();
  // By member id, as the table's key gives them.
  const auto rows = store::groups::memberships(*conn, 3);
  ASSERT_EQ(rows.size(), 2u);
  // The JSON of this row is lost, but its member id and type still come from the columns, so a
  // damaged record does not hide a membership.
  EXPECT_EQ(store::record_json(rows[0].record), json::object());  // {broken reads as {}
  EXPECT_EQ(rows[0].member_id, 2);
  EXPECT_EQ(rows[0].member_type, "user");
  EXPECT_EQ(rows[1].record.member_id, 5);
  EXPECT_EQ(rows[1].record.rest, json::parse(R"({"note":1})"));
  EXPECT_EQ(rows[1].member_type, "group");

  // nested_groups looks down from a container to its member groups; the two calls after it look up
  // from a member to its containers, one for groups and one for users.
  EXPECT_EQ(store::groups::nested_groups(*conn, 5), std::vector<std::int64_t>{3});
  EXPECT_EQ(store::groups::groups_with_group(*conn, 3), std::vector<std::int64_t>{5});
  EXPECT_EQ(store::groups::groups_with_user(*conn, 2), (std::vector<std::int64_t>{3, 5}));

  store::GroupMember record;
  record.group_id = 5;
  record.member_id = 2;
  record.member_type = "group";
  record.added_at = "later";
  // The type is not part of what makes a membership unique: group 5 and member 2 already have a
  // row, so this add is ignored without an error and the row remains a user's.
  store::groups::add_member(*conn, record);  // user 2 is already a member: the row stays
  EXPECT_EQ(store::groups::groups_with_group(*conn, 2), std::vector<std::int64_t>{});
  EXPECT_EQ(store::groups::remove_member(*conn, 5, 2), 1);
  EXPECT_EQ(store::groups::remove_member(*conn, 5, 2), 0);
  // With the old row gone the same record is stored, now as a group. No group 2 exists, and the
  // store does not check for that.
  store::groups::add_member(*conn, record);
  const auto added = store::groups::memberships(*conn, 5);
  ASSERT_EQ(added.size(), 2u);
  // Rows come back by member id, so the new member 2 is ahead of the seeded member 3.
  EXPECT_EQ(
      store::record_json(added[0].record),
      json::parse(R"({"added_at":"later","group_id":5,"member_id":2,"member_type":"group"})"));
  EXPECT_EQ(store::groups::nested_groups(*conn, 5), (std::vector<std::int64_t>{2, 3}));
}

TEST_F(GroupStore, RightsReplaceByNameAndSkipWhatDoesNotParse) {
  auto conn = db_->lock();
  // Each row is broken differently: admin has a valid list but bad JSON in data, while the other
  // three have valid data and a workspace list that is not JSON, holds a negative id or holds a
  // string.
  conn->exec(R"sql(
    INSERT INTO group_rights (group_id, right, workspace_ids, data) VALUES
      (3, 'admin', '[]', 'not json'), (3, 'workspace_admin', 'not json', '{}'),
      (3, 'group_manage', '[-1]', '{}'), (3, 'workspace_manage', '["1"]', '{}');
  )sql");
  const auto stored = store::group_rights::grant(*conn, 3, {"channel_manage", {2, 9}});
  EXPECT_EQ(store::record_json(stored),
            json::parse(R"({"group_id":3,"right":"channel_manage","workspace_ids":[2,9]})"));
  store::group_rights::grant(*conn, 3, {"channel_manage", {1}});  // replaces the row

  // records() goes by the data column: the three rows with {} appear as empty objects and admin
  // drops out. The match needs exactly four elements, so a second channel_manage row left by the
  // repeated grant would fail it.
  json records = json::array();
  for (const auto& right : store::group_rights::records(*conn, 3)) {
    records.push_back(store::record_json(right));
  }
  // Not json: left out.
  EXPECT_THAT(records, ::testing::UnorderedElementsAreArray(json::parse(R"([
    {}, {}, {},
    {"group_id":3,"right":"channel_manage","workspace_ids":[1]}])")));

  // Only rows whose workspace list is a list of ids take effect.
  std::map<std::string, std::vector<std::uint64_t>> granted;
  // granted() goes by the workspace_ids column instead, so admin counts here despite its
  // unreadable data, and the three rows with bad lists do not.
  for (auto& right : store::group_rights::granted(*conn, 3)) {
    granted.emplace(right.right, std::move(right.workspace_ids));
  }
  EXPECT_EQ(granted, (std::map<std::string, std::vector<std::uint64_t>>{{"admin", {}},
                                                                        {"channel_manage", {1}}}));

  EXPECT_THROW(store::group_rights::grant(*conn, 3, {"root", {}}), std::exception);
  store::group_rights::clear(*conn, 3);
  // Both reads are needed to see that every row is gone: granted() would still show a leftover
  // admin row, and records() the ones with bad lists.
  EXPECT_TRUE(store::group_rights::granted(*conn, 3).empty());
  EXPECT_TRUE(store::group_rights::records(*conn, 3).empty());
}

}  // namespace
}  // namespace orvo
