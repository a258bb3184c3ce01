// Users as the proxy names them: sign-in names, cached identities and first visits; and what only
// development mode shows of workspaces and groups.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "db/db.hpp"
#include "helpers.hpp"
#include "server_process.hpp"
#include "tables/admins_group.hpp"
#include "tables/users.hpp"

namespace orvo::test {
namespace {

using nlohmann::json;
using ::testing::HasSubstr;

// Users 1 (admin, through the admins group) and 2 (no rights), named by the proxy header.
void add_admin_and_plain_user(const ServerProcess& server) {
  auto conn = store_conn(server.database());
  const auto root = store::users::create(
      *conn, store::read_record<store::User>(stored_user(1, "root", "root@x.io")));
  const auto ann = store::users::create(
      *conn, store::read_record<store::User>(stored_user(2, "ann", "ann@x.io")));
  ASSERT_EQ(root.id, 1);
  ASSERT_EQ(ann.id, 2);
  store::admins_group::grant(*conn, 1);
}
const Headers kRoot{{"X-Orvo-User", "root@x.io"}};

// User 2's record and the names it signs in by, as the file holds them.
json ann_as_stored(const ServerProcess& server) {
  auto conn = db::open_reader(server.database());
  const auto names = store::users::sign_in_names(*conn, 2);
  EXPECT_TRUE(names);
  if (!names) return nullptr;
  return {{"record", store::users::get(*conn, 2)},
          {"names",
           {{"email", names->email},
            {"alias", names->alias},
            {"external_id", names->external_id},
            {"federated_claim", names->federated_claim}}}};
}
const Headers kAnn{{"X-Orvo-User", "ann@x.io"}};

// E-mail and alias are the names people sign in by: whoever took someone else's would be signed
// in as that person, so renaming needs the right even on one's own account.
TEST(Users, SignInNamesChangeOnlyWithTheRight) {
  ServerProcess server(proxy_mode());
  add_admin_and_plain_user(server);
  const json before = ann_as_stored(server);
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
  EXPECT_EQ(ann_as_stored(server), before);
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
  const json names = ann_as_stored(server)["names"];
  EXPECT_EQ(names["email"], "ann@x.io");
  EXPECT_EQ(names["alias"], "");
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
  // One group, the admins group, with ana alone in it.
  EXPECT_EQ(group_count(server), 1u);
  EXPECT_EQ(
      groups_of_user(server, 1),
      json::parse(R"([{"id":1,"members":[1],"rights":[{"right":"admin","workspace_ids":[]}]}])"));
}

// Development mode only: a call may come without a caller. Its changes are logged without a
// user, and a group it makes names its creator by parameter, or nobody.
TEST(DevDirectory, CallsWithoutACaller) {
  ServerProcess server(dev_with_fixtures());
  result(server.call("workspace.update", {{"id", 1}}));
  // The audit trail is only ever appended to; its rows are all there is to read.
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
