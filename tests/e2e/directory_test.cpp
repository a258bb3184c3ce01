// Users as the proxy names them: sign-in names, cached identities and first visits; and what only
// development mode shows of workspaces and groups.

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
  exec_sql(server, "INSERT INTO users (id, email, data) VALUES (1, 'root@x.io', '" +
                       stored_user(1, "root", "root@x.io").dump() + "'), (2, 'ann@x.io', '" +
                       stored_user(2, "ann", "ann@x.io").dump() +
                       "');"
                       "INSERT INTO groups (id, workspace_id, name, data) "
                       "VALUES (1, NULL, 'admins', '{}');");
  grant_right(server, 1, 1, "admin");
}
const Headers kRoot{{"X-Orvo-User", "root@x.io"}};
const Headers kAnn{{"X-Orvo-User", "ann@x.io"}};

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

// Development mode only: a call may come without a caller. Its changes are logged without a
// user, and a group it makes names its creator by parameter, or nobody.
TEST(DevDirectory, CallsWithoutACaller) {
  ServerProcess server(dev_with_fixtures());
  result(server.call("workspace.update", {{"id", 1}}));
  auto db = open_db(server.database());
  EXPECT_EQ(
      query_rows(db, "SELECT user_id, data FROM activity_log WHERE action = 'workspace.update'"),
      json::parse(R"([[null,"{\"changed\":[],\"id\":1}"]])"));

  EXPECT_EQ(result(server.call("group.create", {{"name", "All"},
                                                {"workspace_ids", json::array()},
                                                {"created_by", 9}}))["created_by"],
            9);
  EXPECT_EQ(
      result(server.call("group.create", {{"name", "Five"}, {"workspace_ids", {5}}}))["created_by"],
      nullptr);
}

}  // namespace
}  // namespace orvo::test
