// The first-administrator bootstrap of user.me against the stand-in proxy.

#include <chrono>
#include <future>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "db/db.hpp"
#include "helpers.hpp"
#include "proxy_process.hpp"
#include "server_process.hpp"
#include "tables/row_counts.hpp"
#include "tables/users.hpp"

namespace orvo::test {
namespace {

using nlohmann::json;

// The X-Orvo-User header alone names the caller. In proxy mode the first such call also creates
// the account, so calling this has the side effect that the tests are about.
json me(const ServerProcess& server, const std::string& name) {
  return result(server.call("user.me", json::object(), {{"X-Orvo-User", name}}));
}

json rights(const ServerProcess& server, const std::string& name) {
  return result(server.call("user.permissions", json::object(), {{"X-Orvo-User", name}}));
}

// An administrator's grant is a single right with an empty workspace list. Whole arrays are
// compared, so an extra right would fail a check as well.
const json kAdmin = json::parse(R"([{"right":"admin","workspace_ids":[]}])");

TEST(Bootstrap, ProxyAdministratorsAreGrantedEvenWhenUsersExist) {
  // The directory outlives both servers. The seeding one starts and ends in its own scope, so the
  // proxy-mode server opens a file that already has users.
  TempDir dir;
  { ServerProcess seed(ServerOptions{{"--auth-mode", "dev", "--seed-dev-users"}, {}, true}, &dir); }
  ProxyProcess proxy(dir);
  ServerProcess server(proxy_mode(), &dir);
  EXPECT_EQ(me(server, "alice@example.com")["user"]["name"], "alice");
  // The id of 5 shows that accounts existed before Alice, and the reason names the proxy's flag,
  // so the first-user rule cannot have granted this.
  EXPECT_TRUE(
      server.wait_for_log("Granting collab admin to 'alice@example.com' (id=5): proxy.is_admin=1"));
  EXPECT_EQ(rights(server, "alice@example.com"), kAdmin);
  // Not an administrator at the proxy, and the server is not empty: nothing granted.
  me(server, "bob");
  EXPECT_EQ(rights(server, "bob"), json::array());
  // Four calls by two users cost two lookups: the proxy is asked at a first visit and not again
  // for the rights.
  ASSERT_EQ(proxy.requests().size(), 2u);
  EXPECT_EQ(proxy.requests()[0]["body"],
            R"({"jsonrpc":"2.0","method":"users.list","params":{},"id":1})");
}

TEST(Bootstrap, TwoProxyAdministratorsShareOneAdminsGroup) {
  TempDir dir;
  ProxyOptions options;
  options.users = default_proxy_users();
  options.users[1]["is_admin"] = true;
  ProxyProcess proxy(dir, options);
  ServerProcess server(proxy_mode(), &dir);
  me(server, "alice@example.com");
  me(server, "bob");
  EXPECT_EQ(rights(server, "bob"), kAdmin);
  EXPECT_EQ(group_count(server), 1u);
  EXPECT_EQ(
      groups_of_user(server, 2),
      json::parse(R"([{"id":1,"members":[1,2],"rights":[{"right":"admin","workspace_ids":[]}]}])"));
}

TEST(Bootstrap, ProxySayingNoOutweighsTheEmptyServer) {
  TempDir dir;
  ProxyProcess proxy(dir);
  ServerProcess server(proxy_mode(), &dir);
  EXPECT_EQ(me(server, "bob")["user"]["external_id"], "bob");
  // Bob is the first user here, which would earn him the right if the proxy did not know him.
  EXPECT_EQ(rights(server, "bob"), json::array());
}

TEST(Bootstrap, UnknownToTheProxyFallsBackToTheFirstUserRule) {
  TempDir dir;
  ProxyProcess proxy(dir);
  ServerProcess server(proxy_mode(), &dir);
  me(server, "carol@example.com");
  EXPECT_TRUE(server.wait_for_log("(id=1): first user on empty DB"));
  EXPECT_EQ(rights(server, "carol@example.com"), kAdmin);
}

TEST(Bootstrap, SilentProxyIsCutOffAfterThreeSeconds) {
  TempDir dir;
  ProxyProcess proxy(dir, ProxyOptions{default_proxy_users(), {"--stall"}});
  ServerProcess server(proxy_mode(), &dir);
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(me(server, "alice@example.com")["authenticated"], true);
  const auto waited = std::chrono::steady_clock::now() - started;
  // The lower bound leaves 100 ms of slack under the 3 s cut-off. Two full timeouts in a row would
  // reach the upper bound of 6 s and fail.
  EXPECT_GE(waited, std::chrono::milliseconds(2900));
  EXPECT_LT(waited, std::chrono::seconds(6));
  EXPECT_TRUE(
      server.wait_for_log("proxy is_admin lookup for 'alice@example.com' timed out after 3s"));
  EXPECT_EQ(rights(server, "alice@example.com"), kAdmin)
      << "no answer: the first user on an empty server";
}

// The proxy is asked without holding the database: while a first visit waits for a silent
// proxy, another user's write goes through, and the waiting visit answers only afterwards.
TEST(Bootstrap, SilentProxyHoldsUpNoOtherWrite) {
  TempDir dir;
  ProxyProcess proxy(dir, ProxyOptions{default_proxy_users(), {"--stall"}});
  ServerProcess server(proxy_mode(), &dir);
  {
    store::User bo;
    bo.name = "bo";
    bo.email = "bo@x.io";
    bo.alias = "bo";
    bo.external_id = "bo@x.io";
    ASSERT_TRUE(store::users::create_for_proxy(*store_conn(server.database()), bo));
  }
  auto first_visit =
      std::async(std::launch::async, [&] { return me(server, "alice@example.com"); });
  // The proxy has the question once it records it.
  for (int i = 0; i < 200 && proxy.requests().empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(proxy.requests().size(), 1u);
  const json written = result(server.call("presence.set_status_text", {{"status_text", "away"}},
                                          {{"X-Orvo-User", "bo@x.io"}}));
  EXPECT_EQ(written["status_text"], "away");
  EXPECT_EQ(first_visit.wait_for(std::chrono::seconds(0)), std::future_status::timeout)
      << "the write waited for the proxy's silence";
  EXPECT_EQ(first_visit.get()["user"]["email"], "alice@example.com");
  // Not the only account: no answer from the proxy grants nothing.
  EXPECT_EQ(rights(server, "alice@example.com"), json::array());
}

}  // namespace
}  // namespace orvo::test

namespace orvo::test {
namespace {

// A grant that fails takes the new account with it, so the next visit tries again.
TEST(Bootstrap, FailedGrantLeavesNoAccountAndIsRetried) {
  ServerProcess server(proxy_mode());
  // A trigger is the one way to make the grant's statement fail.
  exec_sql(server,
           "CREATE TRIGGER refuse_rights BEFORE INSERT ON group_rights BEGIN SELECT RAISE(ABORT, "
           "'refused'); END;");
  EXPECT_EQ(
      error(server.call("user.me", json::object(), {{"X-Orvo-User", "ana@example.org"}}))["code"],
      -32603);
  EXPECT_EQ(store::row_counts::users(*db::open_reader(server.database())), 0);
  exec_sql(server, "DROP TRIGGER refuse_rights");
  EXPECT_EQ(me(server, "ana@example.org")["user"]["id"], 1)
      << "the rolled-back account left no trace";
  EXPECT_EQ(rights(server, "ana@example.org"), kAdmin);
}

}  // namespace
}  // namespace orvo::test
