// Workspaces: creating, reading, changing and deleting them, and who may.

#include <algorithm>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tables/workspaces.hpp"
#include "unit/handler_fixture.hpp"

namespace orvo {
namespace {

using nlohmann::json;

constexpr std::uint64_t kAlice = 1, kBob = 2;

using WorkspaceHandlers = test::HandlerTest;

// The new workspace gets id 2 and the list then holds two, so the fixture's database starts out
// with one workspace. The name is stored trimmed, and the text fields left out of the request come
// back as empty strings, not as absent keys.
TEST_F(WorkspaceHandlers, CreateGetListUpdateDelete) {
  grant(kBob, "workspace_manage");
  const json created = call("workspace.create", {{"name", "  Support  "}}, kBob);
  EXPECT_EQ(created["name"], "Support");
  EXPECT_EQ(created["description"], "");
  EXPECT_EQ(created["avatar_url"], "");
  EXPECT_EQ(created["created_at"], created["updated_at"]);
  const auto id = created["id"].get<int>();
  EXPECT_EQ(id, 2);
  EXPECT_EQ(call("workspace.get", {{"id", id}}), created);
  const json listed = call("workspace.list", json::object());
  EXPECT_EQ(listed.size(), 2u);
  EXPECT_NE(std::find(listed.begin(), listed.end(), created), listed.end());
  {
    // Its creator, and no one else, is a member.
    auto conn = state_.db->lock();
    // Creating must also add the caller as a member; the other three users show that the
    // membership goes to no one by default.
    for (const std::uint64_t user : {1, 2, 3, 4}) {
      EXPECT_EQ(store::workspaces::has_member(*conn, id, user), user == kBob) << user;
    }
  }

  const json updated =
      call("workspace.update", {{"id", id}, {"name", "Helpdesk"}, {"avatar_url", "a.png"}}, kBob);
  EXPECT_EQ(updated["name"], "Helpdesk");
  EXPECT_EQ(updated["avatar_url"], "a.png");
  EXPECT_EQ(store::workspaces::get(*state_.db->lock(), id).name, "Helpdesk");
  // An update that names no field is accepted, and still leaves an audit row, whose list of
  // changes is empty.
  call("workspace.update", {{"id", id}}, kBob);

  // Deleting is repeatable: the second call answers false instead of failing. It writes no audit
  // row, so the five changing calls of this test leave four rows.
  EXPECT_EQ(call("workspace.delete", {{"id", id}}, kBob), (json{{"deleted", true}}));
  EXPECT_EQ(call("workspace.delete", {{"id", id}}, kBob), (json{{"deleted", false}}));

  // The audit trail is only ever appended to; its rows are all there is to read.
  const json actions =
      rows("SELECT action, workspace_id, user_id, data FROM activity_log ORDER BY id");
  // Fatal, because the checks below index into the rows.
  ASSERT_EQ(actions.size(), 4u);
  // The data column holds JSON as text, so it is compared as one string, escapes and key order
  // included. The name in it is the trimmed one.
  EXPECT_EQ(actions[0],
            json::parse(R"(["workspace.create",2,2,"{\"id\":2,\"name\":\"Support\"}"])"));
  // The keys are sorted, but the changed fields are not: name stands before avatar_url here.
  EXPECT_EQ(actions[1][3], R"({"changed":["name","avatar_url"],"id":2})");
  EXPECT_EQ(actions[2][3], R"({"changed":[],"id":2})");
  EXPECT_EQ(actions[3][0], "workspace.delete");
}

TEST_F(WorkspaceHandlers, ErrorsAndRights) {
  grant(kAlice, "admin");
  // Bob holds no right yet and still gets as far as the lookup, so reading needs no
  // workspace_manage.
  EXPECT_EQ(error_of("workspace.get", {{"id", 0}}, kBob)["message"], "Workspace 0 not found");
  // An id of the wrong type is reported as missing; the text "3" is not converted to a number.
  EXPECT_EQ(error_of("workspace.get", {{"id", "3"}}, kBob),
            (json{{"code", -32602},
                  {"data", {{"field", "id"}, {"reason", "missing"}}},
                  {"message", "id required"}}));
  // The name is checked before the right: Bob may not create anything yet, but hears about the
  // blank name first. The next call has a valid name and so reaches the permission error.
  EXPECT_EQ(error_of("workspace.create", {{"name", "   "}}, kBob)["message"],
            "field `name`: must not be empty");
  EXPECT_EQ(error_of("workspace.create", {{"name", "x"}}, kBob)["message"],
            "caller '2' lacks permission for 'workspace.create'");
  // Alice's admin right takes her past the permission check, which leaves the absent row as the
  // only error.
  EXPECT_EQ(error_of("workspace.update", {{"id", 99}}, kAlice)["message"],
            "Workspace 99 not found");

  // workspace_manage scoped elsewhere still manages every workspace.
  grant(kBob, "workspace_manage", {9});
  const json created = call("workspace.create", {{"name", "Ops"}}, kBob);
  EXPECT_EQ(call("workspace.delete", {{"id", created["id"]}}, kBob)["deleted"], true);
}

TEST_F(WorkspaceHandlers, AnUpdateKeepsWhatTheRecordDoesNotName) {
  grant(kBob, "workspace_manage");
  // Written through the store, not the handler, so that the record can hold a null avatar_url and
  // a plan, and lack description and updated_at.
  store::Workspace old;
  old.name = "Old";
  old.created_at = "2999-01-01 00:00:00";  // the newest, first in the list
  old.rest = json::parse(R"({"avatar_url":null,"plan":{"seats":3}})");
  const std::int64_t id = *store::workspaces::create(*state_.db->lock(), old).id;
  answers_follow_document_ = false;
  json stored = json::parse(
      R"({"avatar_url":null,"created_at":"2999-01-01 00:00:00","name":"Old","plan":{"seats":3}})");
  // The store puts the new row's id into the record, so the expected document needs it too.
  stored["id"] = id;
  EXPECT_EQ(call("workspace.get", {{"id", id}}), stored);
  const json updated = call("workspace.update", {{"id", id}, {"name", "New"}}, kBob);
  // Fatal, because updated is const and reading an absent key of a const json object is undefined.
  ASSERT_TRUE(updated.contains("updated_at"));
  json expected = stored;
  expected["name"] = "New";
  // The time of the update can't be known beforehand, so it is taken from the answer; every other
  // key must match what was stored, the null and the nested plan included.
  expected["updated_at"] = updated["updated_at"];
  EXPECT_EQ(updated, expected);
  EXPECT_EQ(call("workspace.get", {{"id", id}}), expected);
  // A record that does not parse can only be planted by SQL.
  exec("UPDATE workspaces SET data = 'not json' WHERE id = " + std::to_string(id));
  // The broken row still comes first, so the order rests on the created_at column and not on the
  // date inside the record.
  EXPECT_EQ(call("workspace.list", json::object())[0], json(nullptr));
}

}  // namespace
}  // namespace orvo
