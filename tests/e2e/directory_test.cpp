// Workspaces, users and groups over the wire.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "helpers.hpp"
#include "server_process.hpp"

namespace orvo::test {
namespace {

using nlohmann::json;
using ::testing::HasSubstr;

// Users 1 (admin, through the admins group) and 2 (no rights), named by the proxy header.
void add_admin_and_plain_user(const ServerProcess& server) {
  exec_sql(
      server,
      "INSERT INTO users (id, email, data) VALUES (1, 'root@x.io', '{\"id\":1,\"name\":\"root\"}'),"
      " (2, 'ann@x.io', '{\"id\":2,\"name\":\"ann\"}');"
      "INSERT INTO groups (id, workspace_id, name, data) VALUES (1, NULL, 'admins', '{}');");
  grant_right(server, 1, 1, "admin");
}
// On top of that: ann manages groups (through group 5); group 6 sits inside the administrators'
// group 1; group 7 is plain.
void add_group_manager_and_groups(const ServerProcess& server) {
  add_admin_and_plain_user(server);
  exec_sql(server,
           "INSERT INTO groups (id, workspace_id, name, data) VALUES"
           " (5, 0, 'managers', '{}'), (6, 0, 'inner', '{}'), (7, 0, 'plain', '{}');"
           "INSERT INTO group_members VALUES (1, 6, 'group', '{}');");
  grant_right(server, 5, 2, "group_manage");
}
const Headers kRoot{{"X-Orvo-User", "root@x.io"}};
const Headers kAnn{{"X-Orvo-User", "ann@x.io"}};

TEST(Workspaces, CreateGetListUpdateDelete) {
  ServerProcess server(dev_with_fixtures());
  const json created =
      result(server.call("workspace.create", {{"name", "  Support  "}, {"caller_id", 2}}));
  EXPECT_EQ(created["name"], "Support");
  EXPECT_EQ(created["description"], "");
  EXPECT_EQ(created["avatar_url"], "");
  EXPECT_EQ(created["created_at"], created["updated_at"]);
  const auto id = created["id"].get<int>();
  EXPECT_EQ(id, 2);
  EXPECT_EQ(result(server.call("workspace.get", {{"id", id}})), created);
  const json listed = result(server.call("workspace.list"));
  EXPECT_EQ(listed.size(), 2u);
  EXPECT_NE(std::find(listed.begin(), listed.end(), created), listed.end());

  auto db = open_db(server.database());
  EXPECT_EQ(query_rows(db, "SELECT user_id, data FROM workspace_members WHERE workspace_id = 2"),
            json::parse(R"([[2,"{}"]])"));

  const json updated = result(
      server.call("workspace.update",
                  {{"id", id}, {"name", "Helpdesk"}, {"avatar_url", "a.png"}, {"caller_id", 2}}));
  EXPECT_EQ(updated["name"], "Helpdesk");
  EXPECT_EQ(updated["avatar_url"], "a.png");
  EXPECT_EQ(query_rows(db, "SELECT name FROM workspaces WHERE id = 2"),
            json::parse(R"([["Helpdesk"]])"));
  result(server.call("workspace.update", {{"id", id}}));

  EXPECT_EQ(result(server.call("workspace.delete", {{"id", id}})), (json{{"deleted", true}}));
  EXPECT_EQ(result(server.call("workspace.delete", {{"id", id}})), (json{{"deleted", false}}));

  const json actions =
      query_rows(db, "SELECT action, workspace_id, user_id, data FROM activity_log ORDER BY id");
  ASSERT_EQ(actions.size(), 4u);
  EXPECT_EQ(actions[0],
            json::parse(R"(["workspace.create",2,2,"{\"id\":2,\"name\":\"Support\"}"])"));
  EXPECT_EQ(actions[1][3], R"({"changed":["name","avatar_url"],"id":2})");
  EXPECT_EQ(actions[2][3], R"({"changed":[],"id":2})");
  EXPECT_EQ(actions[2][2], nullptr);
  EXPECT_EQ(actions[3][0], "workspace.delete");
}

TEST(Workspaces, ErrorsAndRights) {
  ServerProcess server(proxy_mode());
  add_admin_and_plain_user(server);
  EXPECT_EQ(error(server.call("workspace.get", {{"id", 0}}, kAnn))["message"],
            "Workspace 0 not found");
  EXPECT_EQ(error(server.call("workspace.get", {{"id", "3"}}, kAnn)),
            (json{{"code", -32602},
                  {"data", {{"field", "id"}, {"reason", "missing"}}},
                  {"message", "id required"}}));
  EXPECT_EQ(error(server.call("workspace.create", {{"name", "   "}}, kAnn))["message"],
            "field `name`: must not be empty");
  EXPECT_EQ(error(server.call("workspace.create", {{"name", "x"}}, kAnn))["message"],
            "caller '2' lacks permission for 'workspace.create'");
  EXPECT_EQ(error(server.call("workspace.update", {{"id", 99}}, kRoot))["message"],
            "Workspace 99 not found");

  // workspace_manage scoped elsewhere still manages every workspace.
  grant_right(server, 5, 2, "workspace_manage", "[9]");
  const json created = result(server.call("workspace.create", {{"name", "Ops"}}, kAnn));
  EXPECT_EQ(result(server.call("workspace.delete", {{"id", created["id"]}}, kAnn))["deleted"],
            true);
}

TEST(Users, SeededRecordsAndCreation) {
  ServerProcess server(dev_with_fixtures());
  const json alice = result(server.call("user.get", {{"id", 1}}));
  EXPECT_EQ(alice["name"], "Alice");
  EXPECT_EQ(alice["external_id"], "alice@orvo.test");
  EXPECT_EQ(result(server.call("user.list")).size(), 4u);

  const json created = result(server.call("user.create", {{"name", "Eve"}}));
  EXPECT_EQ(created, (json{{"id", 5},
                           {"name", "Eve"},
                           {"email", ""},
                           {"alias", ""},
                           {"avatar_url", ""},
                           {"color", "#3b82f6"},
                           {"status", "offline"},
                           {"status_text", ""},
                           {"created_at", created["created_at"]}}));
  EXPECT_EQ(error(server.call("user.update", {{"id", 5}, {"email", "not-an-address"}}))["message"],
            "field `email`: missing '@' separator");
  EXPECT_EQ(result(server.call("user.get", {{"id", 5}})), created);
  const json updated =
      result(server.call("user.update", {{"id", 5}, {"email", "eve@x.io"}, {"color", "#000"}}));
  EXPECT_EQ(updated["email"], "eve@x.io");
  auto db = open_db(server.database());
  EXPECT_EQ(query_rows(db, "SELECT email FROM users WHERE id = 5"),
            json::parse(R"([["eve@x.io"]])"));
  EXPECT_EQ(error(server.call("user.get", {{"id", 77}}))["message"], "User 77 not found");
  EXPECT_EQ(result(server.call("user.delete", {{"id", 77}})), (json{{"deleted", false}}));
  EXPECT_EQ(result(server.call("user.delete", {{"id", 5}})), (json{{"deleted", true}}));

  EXPECT_EQ(result(server.call("user.me")), (json{{"authenticated", false}, {"user", nullptr}}));
  EXPECT_EQ(result(server.call("user.me", {{"caller_id", 2}}))["user"]["name"], "Bob");
  EXPECT_EQ(error(server.call("user.me", {{"caller_id", 99}}))["message"], "User 99 not found");
}

TEST(Users, ManagingOthersNeedsAdmin) {
  ServerProcess server(proxy_mode());
  add_admin_and_plain_user(server);
  EXPECT_EQ(error(server.call("user.create", {{"name", "x"}}, kAnn))["message"],
            "caller '2' lacks permission for 'user.create'");
  EXPECT_EQ(error(server.call("user.update", {{"id", 1}, {"name", "y"}}, kAnn))["message"],
            "caller '2' lacks permission for 'user.update'");
  EXPECT_EQ(result(server.call("user.update", {{"id", 2}, {"name", "Ann B"}}, kAnn))["name"],
            "Ann B");
  EXPECT_EQ(error(server.call("user.delete", {{"id", 1}}, kAnn))["message"],
            "caller '2' lacks permission for 'user.delete'");
  EXPECT_EQ(result(server.call("user.create", {{"name", "Zed"}}, kRoot))["name"], "Zed");
}

// E-mail and alias are the names people sign in by: whoever took someone else's would be signed
// in as that person, so renaming needs the right even on one's own account.
TEST(Users, SignInNamesChangeOnlyWithTheRight) {
  ServerProcess server(proxy_mode());
  add_admin_and_plain_user(server);
  auto db = open_db(server.database());
  const std::string ann_row = "SELECT email, alias, external_id, data FROM users WHERE id = 2";
  const json before = query_rows(db, ann_row);
  const json renamings = json::parse(R"([
    {"email": "root@x.io"},
    {"alias": "root@x.io"},
    {"email": "carol@x.io"},
    {"email": "ann@x.io", "alias": "carol"},
    {"name": "Ann", "alias": "root"}
  ])");
  for (json change : renamings) {
    change["id"] = 2;
    EXPECT_EQ(
        error(server.call("user.update", change, kAnn)),
        (json{{"code", -32002}, {"message", "caller '2' lacks permission for 'user.update'"}}))
        << change;
  }
  EXPECT_EQ(query_rows(db, ann_row), before);
  // Root still signs in as root, and carol's first visit makes her own account.
  EXPECT_EQ(result(server.call("user.me", json::object(), kRoot))["user"]["id"], 1);
  EXPECT_EQ(
      result(server.call("user.me", json::object(), {{"X-Orvo-User", "carol@x.io"}}))["user"]["id"],
      3);

  // The rest of one's own record stays one's own, and the stored names may be sent again.
  const json edited = result(server.call("user.update",
                                         {{"id", 2},
                                          {"name", "Ann B"},
                                          {"avatar_url", "a.png"},
                                          {"color", "#000"},
                                          {"email", "ann@x.io"},
                                          {"alias", ""}},
                                         kAnn));
  EXPECT_EQ(edited["name"], "Ann B");
  EXPECT_EQ(edited["avatar_url"], "a.png");
  EXPECT_EQ(edited["color"], "#000");
  EXPECT_EQ(query_rows(db, "SELECT email, alias FROM users WHERE id = 2"),
            json::parse(R"([["ann@x.io",""]])"));
  // Administrators rename anyone, themselves included.
  EXPECT_EQ(result(server.call("user.update", {{"id", 2}, {"alias", "annie"}}, kRoot))["alias"],
            "annie");
  EXPECT_EQ(result(server.call("user.update", {{"id", 1}, {"email", "boss@x.io"}}, kRoot))["email"],
            "boss@x.io");
}

TEST(Users, DeleteAndRenameForgetCachedIdentities) {
  ServerProcess server(proxy_mode());
  add_admin_and_plain_user(server);
  EXPECT_EQ(result(server.call("user.me", json::object(), kAnn))["user"]["id"], 2);
  // Renaming the address: the old name no longer reaches the account.
  result(server.call("user.update", {{"id", 2}, {"email", "ann@new.io"}}, kRoot));
  EXPECT_THAT(
      error(server.call("user.permissions", json::object(), kAnn))["message"].get<std::string>(),
      HasSubstr("No orvo_roduzoriri account for 'ann@x.io'"));
  const Headers renamed{{"X-Orvo-User", "ann@new.io"}};
  EXPECT_EQ(result(server.call("user.permissions", json::object(), renamed)), json::array());
  EXPECT_EQ(result(server.call("user.delete", {{"id", 2}}, kRoot))["deleted"], true);
  EXPECT_THAT(
      error(server.call("user.permissions", json::object(), renamed))["message"].get<std::string>(),
      HasSubstr("No orvo_roduzoriri account for 'ann@new.io'"));
}

TEST(Users, FirstVisitCreatesAccountAndFirstAdministrator) {
  ServerProcess server(proxy_mode());  // no proxy listening: the first-user rule decides
  const Headers ana{{"X-Orvo-User", "ana@example.org"}};
  const json first = result(server.call("user.me", json::object(), ana));
  EXPECT_EQ(first["authenticated"], true);
  EXPECT_EQ(first["user"]["name"], "ana");
  EXPECT_EQ(first["user"]["alias"], "ana");
  EXPECT_EQ(first["user"]["external_id"], "ana@example.org");
  EXPECT_TRUE(server.wait_for_log(
      "Granting collab admin to 'ana@example.org' (id=1): first user on empty DB"));
  EXPECT_EQ(result(server.call("user.me", json::object(), ana))["user"], first["user"]);
  EXPECT_EQ(result(server.call("user.permissions", json::object(), ana)),
            json::parse(R"([{"right":"admin","workspace_ids":[]}])"));

  const Headers bo{{"X-Orvo-User", "bo"}};
  EXPECT_EQ(result(server.call("user.me", json::object(), bo))["user"]["name"], "bo");
  EXPECT_EQ(result(server.call("user.permissions", json::object(), bo)), json::array());
  auto db = open_db(server.database());
  EXPECT_EQ(query_rows(db, "SELECT COUNT(*) FROM groups WHERE name = 'admins'"),
            json::parse("[[1]]"));
}

TEST(Groups, CreateVariantsAndListFilter) {
  ServerProcess server(dev_with_fixtures());
  const json scoped = result(server.call(
      "group.create", {{"name", "L1"}, {"workspace_id", 4}, {"caller_id", 7}, {"created_by", 9}}));
  EXPECT_EQ(scoped["workspace_ids"], json::parse("[4]"));
  EXPECT_EQ(scoped["created_by"], 7);
  const json global = result(server.call(
      "group.create", {{"name", "All"}, {"workspace_ids", json::array()}, {"created_by", 9}}));
  EXPECT_EQ(global["created_by"], 9);
  const json other =
      result(server.call("group.create", {{"name", "Five"}, {"workspace_ids", {5}}}));
  EXPECT_EQ(other["created_by"], nullptr);
  auto db = open_db(server.database());
  EXPECT_EQ(query_rows(db, "SELECT workspace_id FROM groups ORDER BY id"),
            json::parse("[[4],[0],[5]]"));

  std::vector<std::string> names;
  for (const auto& group : result(server.call("group.list", {{"workspace_id", 4}})))
    names.push_back(group["name"]);
  EXPECT_EQ(names, (std::vector<std::string>{"L1", "All"}));
  EXPECT_EQ(result(server.call("group.list")).size(), 3u);

  const json updated =
      result(server.call("group.update", {{"id", other["id"]}, {"workspace_ids", {8, 4}}}));
  EXPECT_EQ(updated["workspace_ids"], json::parse("[8,4]"));
  EXPECT_EQ(query_rows(db, "SELECT workspace_id FROM groups WHERE id = 3"), json::parse("[[8]]"));
  EXPECT_EQ(error(server.call("group.get", {{"id", 999}}))["code"], -32603);
}

TEST(Groups, MembershipCyclesAndResolution) {
  ServerProcess server(dev_with_fixtures());
  for (const char* name : {"A", "B", "C"}) result(server.call("group.create", {{"name", name}}));
  const auto add = [&](int group, int member, const char* type) {
    return server.call("group.member.add",
                       {{"group_id", group}, {"member_id", member}, {"member_type", type}});
  };
  result(add(1, 2, "group"));  // A ⊃ B
  result(add(2, 3, "group"));  // B ⊃ C
  EXPECT_EQ(
      error(add(3, 1, "group")),
      (json{{"code", -32004}, {"message", "adding this group would create a membership cycle"}}));
  EXPECT_EQ(error(add(3, 3, "group")), (json{{"code", -32602},
                                             {"data", {{"field", "member_id"}, {"group_id", 3}}},
                                             {"message", "a group cannot contain itself"}}));
  EXPECT_EQ(error(add(1, 1, "robot"))["data"], (json{{"field", "member_type"}, {"got", "robot"}}));
  EXPECT_EQ(error(server.call("group.member.add", {{"group_id", 1}, {"member_id", 1}}))["message"],
            "member_type required");

  result(add(1, 1, "user"));
  const json again = result(add(1, 1, "user"));
  EXPECT_EQ(again["member_type"], "user");
  result(add(2, 2, "user"));
  result(add(2, 1, "user"));
  std::vector<int> ids;
  for (const auto& user : result(server.call("group.members.resolve", {{"group_id", 1}})))
    ids.push_back(user["id"]);
  EXPECT_EQ(ids, (std::vector<int>{1, 2}));

  const json members = result(server.call("group.member.list", {{"group_id", 1}}));
  ASSERT_EQ(members.size(), 2u);
  EXPECT_EQ(members[0]["member_name"], "Alice");
  EXPECT_EQ(members[1]["member_name"], "B");

  EXPECT_EQ(result(server.call("group.delete", {{"id", 2}})), (json{{"deleted", true}}));
  EXPECT_EQ(result(server.call("group.member.list", {{"group_id", 1}})).size(), 1u);
  EXPECT_EQ(result(server.call("group.member.remove", {{"group_id", 1}, {"member_id", 1}})),
            (json{{"removed", true}}));
  EXPECT_EQ(result(server.call("group.member.remove", {{"group_id", 1}, {"member_id", 1}})),
            (json{{"removed", false}}));
}

TEST(Groups, AdminConferringGroupsChangeOnlyByAdmins) {
  ServerProcess server(proxy_mode());
  add_group_manager_and_groups(server);
  const auto add = [&](int group, int member, const Headers& who) {
    return server.call("group.member.add",
                       {{"group_id", group}, {"member_id", member}, {"member_type", "user"}}, who);
  };
  EXPECT_EQ(error(add(1, 2, kAnn))["message"],
            "caller '2' lacks permission for 'group.admin_members'");
  EXPECT_EQ(error(add(6, 2, kAnn))["message"],
            "caller '2' lacks permission for 'group.admin_members'");
  EXPECT_EQ(error(server.call("group.member.remove", {{"group_id", 1}, {"member_id", 1}},
                              kAnn))["message"],
            "caller '2' lacks permission for 'group.admin_members'");
  EXPECT_EQ(result(add(7, 2, kAnn))["group_id"], 7);
  EXPECT_EQ(result(add(6, 2, kRoot))["group_id"], 6);
}

// A group id that nobody has created yet cannot be joined: a group manager would otherwise wait
// there for an administrator to create the group and grant it rights.
TEST(Groups, MembersJoinOnlyGroupsThatExist) {
  ServerProcess server(proxy_mode());
  add_group_manager_and_groups(server);
  const int next_id = 8;
  for (const auto& [member, type] : {std::pair{2, "user"}, std::pair{5, "group"}}) {
    EXPECT_EQ(error(server.call(
                  "group.member.add",
                  {{"group_id", next_id}, {"member_id", member}, {"member_type", type}}, kAnn)),
              (json{{"code", -32003}, {"message", "Group 8 not found"}}))
        << type;
  }
  auto db = open_db(server.database());
  EXPECT_EQ(query_rows(db, "SELECT COUNT(*) FROM group_members WHERE group_id = 8"),
            json::parse("[[0]]"));
  EXPECT_EQ(query_rows(db, "SELECT COUNT(*) FROM activity_log"), json::parse("[[0]]"));

  const json created = result(server.call("group.create", {{"name", "Ops admins"}}, kRoot));
  ASSERT_EQ(created["id"], next_id);
  result(server.call("group.rights.set",
                     {{"group_id", next_id}, {"rights", {{{"right", "admin"}}}}}, kRoot));
  EXPECT_EQ(result(server.call("user.permissions", json::object(), kAnn)),
            json::parse(R"([{"right":"group_manage","workspace_ids":[]}])"));
}

// Deleting a group empties it: for a group that makes its members administrators (itself or
// through a group it sits in) that is an administrator's act, like changing its members.
TEST(Groups, DeletingAnAdminConferringGroupNeedsAnAdministrator) {
  ServerProcess server(proxy_mode());
  add_group_manager_and_groups(server);
  auto db = open_db(server.database());
  const std::string memberships = "SELECT group_id, member_id FROM group_members ORDER BY 1, 2";
  const json before = query_rows(db, memberships);
  for (const int group : {1, 6}) {
    EXPECT_EQ(error(server.call("group.delete", {{"id", group}}, kAnn)),
              (json{{"code", -32002},
                    {"message", "caller '2' lacks permission for 'group.admin_members'"}}))
        << group;
  }
  EXPECT_EQ(query_rows(db, "SELECT id FROM groups ORDER BY id"), json::parse("[[1],[5],[6],[7]]"));
  EXPECT_EQ(query_rows(db, memberships), before);
  EXPECT_EQ(result(server.call("user.permissions", json::object(), kRoot)),
            json::parse(R"([{"right":"admin","workspace_ids":[]}])"));

  EXPECT_EQ(result(server.call("group.delete", {{"id", 7}}, kAnn)), (json{{"deleted", true}}));
  EXPECT_EQ(result(server.call("group.delete", {{"id", 6}}, kRoot)), (json{{"deleted", true}}));
}

}  // namespace
}  // namespace orvo::test
