// The workspace store over rows that plain SQL wrote: what it reads, and what it writes back.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "call/rpc_error.hpp"
#include "db/db.hpp"
#include "e2e/support/server_process.hpp"
#include "tables/workspaces.hpp"

namespace orvo {
namespace {

using nlohmann::json;

// Each test gets its own database file with three workspaces: 7, whose record has a name of the
// wrong type, a null and an unknown key; 8, whose record is not JSON; and 9, which is plain. User
// 3 is a member of 7 only.
class WorkspaceStore : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = db::open(dir_.path() / "collab.db");
    // Rows 7 and 9 share a created_at so that listing them needs a tie-break. Row 7's name column
    // says Seven while its record says 5, which shows which of the two a read goes by.
    db_->lock()->exec(R"sql(
      INSERT INTO workspaces (id, name, data, created_at) VALUES
        (7, 'Seven', '{"extra":[1],"id":7,"name":5,"updated_at":null}', '2025-01-02 00:00:00'),
        (8, 'Eight', 'not json', '2025-01-03 00:00:00'),
        (9, 'Nine', '{"id":9,"name":"Nine"}', '2025-01-02 00:00:00');
      INSERT INTO workspace_members (workspace_id, user_id, data) VALUES (7, 3, '{"role":"member"}');
    )sql");
  }

  // Two columns of text (or null) per row.
  static json rows(db::Conn& conn, const std::string& sql) {
    auto stmt = conn.prepare(sql);
    json out = json::array();
    // Columns are read as text whatever their type, so a workspace_id of 7 appears as "7" in the
    // expected rows.
    while (stmt.step())
      out.push_back({stmt.is_null(0) ? json() : json(stmt.text(0)), stmt.text(1)});
    return out;
  }

  // Declared before db_, so that it is destroyed after it: the database closes while its directory
  // still exists.
  test::TempDir dir_;
  std::unique_ptr<db::Db> db_;
};

TEST_F(WorkspaceStore, ASavedRecordKeepsWhatItDoesNotName) {
  auto conn = db_->lock();
  auto workspace = store::workspaces::get(*conn, 7);
  EXPECT_EQ(workspace.id, 7);
  EXPECT_EQ(workspace.name, std::nullopt);  // 5 is no name
  // Whatever the typed fields can't hold stays in rest under its own key: the unknown extra, the 5
  // and the null. The id was taken into its field and is gone from here.
  EXPECT_EQ(workspace.rest, json::parse(R"({"extra":[1],"name":5,"updated_at":null})"));
  workspace.description = "now described";
  store::workspaces::save(*conn, 7, workspace);
  // Saving rewrites the name column from the typed field, which is unset, so Seven becomes an
  // empty text. The record keeps its 5, because that comes back from rest.
  EXPECT_EQ(rows(*conn, "SELECT name, data FROM workspaces WHERE id = 7"),
            json::parse(R"([["", "{\"description\":\"now described\",\"extra\":[1],\"id\":7,)"
                        R"(\"name\":5,\"updated_at\":null}"]])"));
}

TEST_F(WorkspaceStore, ListsNewestFirstWithUnparsableRowsAsNull) {
  auto conn = db_->lock();
  json listed = json::array();
  for (const auto& workspace : store::workspaces::list(*conn)) {
    listed.push_back(store::record_json(workspace));
  }
  // Row 8 is the newest, with 3 January, and keeps its place as null. Rows 9 and 7 tie on 2
  // January, and the higher id goes first.
  EXPECT_EQ(listed, json::parse(R"([null, {"id":9,"name":"Nine"},
                                    {"extra":[1],"id":7,"name":5,"updated_at":null}])"));
}

TEST_F(WorkspaceStore, MissingRows) {
  auto conn = db_->lock();
  // 1 << 63 is one more than the largest signed 64-bit integer, which is what SQLite's row ids
  // are. It must count as not found and appear in the message as the positive number that was
  // asked for, not wrapped to a negative one.
  for (const std::uint64_t id : {std::uint64_t{404}, std::uint64_t{1} << 63}) {
    try {
      store::workspaces::get(*conn, id);
      ADD_FAILURE() << id;
    } catch (const RpcError& e) {
      EXPECT_EQ(e.wire_message(), "Workspace " + std::to_string(id) + " not found");
    }
    // Removing an absent row is an answer, not an error, unlike reading one.
    EXPECT_FALSE(store::workspaces::remove(*conn, id));
  }
  EXPECT_THROW(store::workspaces::get(*conn, 8), RpcError);  // does not parse
  EXPECT_TRUE(store::workspaces::remove(*conn, 7));
  EXPECT_FALSE(store::workspaces::remove(*conn, 7));
  EXPECT_TRUE(store::workspaces::has_member(*conn, 7, 3));  // members outlive the workspace
}

TEST_F(WorkspaceStore, CreateStoresTheRowIdInTheRecord) {
  auto conn = db_->lock();
  store::Workspace draft;
  draft.name = "Ten";
  draft.created_at = "2025-02-01 00:00:00";
  // The draft has no id. The row gets 10, one above the highest existing id, and both the returned
  // record and the stored one carry it.
  const auto created = store::workspaces::create(*conn, draft);
  EXPECT_EQ(created.id, 10);
  EXPECT_EQ(store::record_json(store::workspaces::get(*conn, 10)),
            json::parse(R"({"created_at":"2025-02-01 00:00:00","id":10,"name":"Ten"})"));
  // The name and the date are also kept in columns of their own, which must agree with the record.
  EXPECT_EQ(rows(*conn, "SELECT name, created_at FROM workspaces WHERE id = 10"),
            json::parse(R"([["Ten","2025-02-01 00:00:00"]])"));

  store::workspaces::add_member(*conn, 10, 3);
  store::workspaces::add_member(*conn, 7, 3);  // already a member: the row stays as it was
  // A membership added without a record is stored as an empty object, as for workspace 10; that of
  // workspace 7 keeps its role.
  EXPECT_EQ(rows(*conn,
                 "SELECT workspace_id, data FROM workspace_members WHERE user_id = 3 "
                 "ORDER BY workspace_id"),
            json::parse(R"([["7","{\"role\":\"member\"}"],["10","{}"]])"));
}

TEST_F(WorkspaceStore, AGivenMembershipRecordIsStoredAndAnEarlierOneKept) {
  auto conn = db_->lock();
  store::WorkspaceMembership membership;
  membership.role = "member";
  membership.joined_at = "2025-02-01 00:00:00";
  // Keys in rest are written beside the typed fields, not nested, so muted ends up between
  // joined_at and role in the sorted record.
  membership.rest = json{{"muted", false}};
  store::workspaces::add_member(*conn, 9, 3, membership);
  // User 3 already belongs to 7, so the given record is dropped whole: neither joined_at nor muted
  // is merged into the earlier one.
  store::workspaces::add_member(*conn, 7, 3, membership);
  EXPECT_EQ(rows(*conn,
                 "SELECT workspace_id, data FROM workspace_members WHERE user_id = 3 "
                 "ORDER BY workspace_id"),
            json::parse(R"([["7","{\"role\":\"member\"}"],
                            ["9","{\"joined_at\":\"2025-02-01 00:00:00\",\"muted\":false,)"
                        R"(\"role\":\"member\"}"]])"));
}

}  // namespace
}  // namespace orvo
