// Caller identity, rate limits and the activity log's warning, over the wire.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "helpers.hpp"
#include "server_process.hpp"
#include "tables/users.hpp"

namespace orvo::test {
namespace {

using nlohmann::json;
using ::testing::HasSubstr;

// The caller the server settled on, seen through the self-user rule of user.permissions.
std::string settled_caller(const ServerProcess& server, const Headers& headers) {
  const json response = server.call("user.permissions", {{"user_id", 999999}}, headers);
  return response["error"]["message"];
}

TEST(Access, ProxyHeaderResolvesExternalIdBeforeEmailOrAlias) {
  ServerProcess server(proxy_mode());
  const auto five = std::to_string(add_user(server, "five@x.io", "shared", "ext-5"));
  const auto six = std::to_string(add_user(server, "six@x.io", "six", "shared"));
  EXPECT_EQ(settled_caller(server, {{"X-Orvo-User", "ext-5"}}),
            "user_id (999999) does not match authenticated identity (" + five + ")");
  EXPECT_EQ(settled_caller(server, {{"X-Orvo-User", "five@x.io"}}),
            "user_id (999999) does not match authenticated identity (" + five + ")");
  // "shared" is the first user's alias and the second one's external id: the external id wins.
  EXPECT_EQ(settled_caller(server, {{"X-Orvo-User", "shared"}}),
            "user_id (999999) does not match authenticated identity (" + six + ")");
  EXPECT_EQ(server.call("user.permissions", json::object(),
                        {{"X-Orvo-User", "nobody"}})["error"]["message"],
            "No orvo_roduzoriri account for 'nobody' — call user.me first to create one");
}

TEST(Access, HeaderIdentityIsCachedAfterFirstCall) {
  ServerProcess server(proxy_mode());
  const auto five = add_user(server, "five@x.io");
  const std::string identity = "identity (" + std::to_string(five) + ")";
  EXPECT_THAT(settled_caller(server, {{"X-Orvo-User", "five@x.io"}}), HasSubstr(identity));
  // The name is gone, yet the cached identity still answers: no database work for known callers.
  {
    auto conn = store_conn(server.database());
    auto moved = store::users::get_record(*conn, five);
    moved.email = "moved@x.io";
    store::users::save(*conn, five, moved, "");
  }
  EXPECT_THAT(settled_caller(server, {{"X-Orvo-User", "five@x.io"}}), HasSubstr(identity));
}

TEST(Access, OverlayPeerResolvesThroughBindingAndCache) {
  ServerOptions options = proxy_mode();
  options.args.insert(options.args.end(), {"--ostrale-bind", "[::1]:0"});
  ServerProcess server(options);
  const int port = port_of(wait_tcp_addr(server));
  bind_address(server, "::1", add_user(server, ""));
  const auto peer_call = [&] {
    auto client = HttpClient::tcp("::1", port);
    return client.post_rpc(R"({"jsonrpc":"2.0","id":1,"method":"user.permissions","params":{}})")
        .json();
  };
  EXPECT_EQ(peer_call()["result"], json::array());
  // The server never forgets a binding; only SQL takes it away behind its back.
  exec_sql(server, "DELETE FROM device_bindings");
  EXPECT_EQ(peer_call()["result"], json::array()) << "second call answered from the cache";

  // Without a binding the device has no identity: proxy mode refuses.
  ServerProcess fresh(options);
  auto client = HttpClient::tcp("::1", port_of(wait_tcp_addr(fresh)));
  const json refused =
      client.post_rpc(R"({"jsonrpc":"2.0","id":1,"method":"user.permissions","params":{}})").json();
  EXPECT_EQ(refused["error"], (json{{"code", -32001}, {"message", "Authentication required"}}));
}

TEST(Access, ProxyModeIsFailClosedForMethodsNeedingACaller) {
  ServerProcess server(proxy_mode());
  EXPECT_EQ(server.call("group.rights.get", {{"group_id", 1}})["error"]["code"], -32001);
  EXPECT_EQ(server.call("system.ping")["result"]["pong"], true);
  EXPECT_EQ(server.call("no.such")["error"]["code"], -32601);
}

TEST(Access, RateLimitOverTheWire) {
  ServerProcess server;  // dev mode: the client names its caller
  auto client = server.client();
  const auto call = [&](const std::string& method, int caller) {
    const json request{{"jsonrpc", "2.0"},
                       {"id", 1},
                       {"method", method},
                       {"params", {{"caller_id", caller}, {"group_id", 1}}}};
    return client.post_rpc(request.dump()).json();
  };
  for (int i = 0; i < 600; ++i) ASSERT_TRUE(call("group.rights.get", 1).contains("result")) << i;
  // The bucket refills 10 tokens a second while the burst runs: a few more may pass.
  json refused;
  for (int extra = 0; extra < 100; ++extra) {
    refused = call("group.rights.get", 1);
    if (refused.contains("error")) break;
  }
  ASSERT_EQ(refused["error"]["code"], -32005);
  const auto retry = refused["error"]["data"]["retry_after_ms"].get<std::uint64_t>();
  EXPECT_GE(retry, 1u);
  EXPECT_LE(retry, 100u);
  EXPECT_EQ(refused["error"]["message"],
            "Rate limited — retry in " + std::to_string(retry) + " ms");
  // Writes and other users have their own budgets.
  EXPECT_TRUE(call("system.ping", 1).contains("result"));
  EXPECT_TRUE(call("group.rights.get", 2).contains("result"));
  // Typing does not eat into the write bucket.
  for (int i = 0; i < 60; ++i) call("typing.relay", 3);
  EXPECT_TRUE(call("system.ping", 3).contains("result"));
  EXPECT_EQ(call("typing.relay", 3)["error"]["code"], -32005);
}

TEST(Access, MissingActivityTableOnlyWarns) {
  ServerProcess server;  // dev mode: every check passes
  exec_sql(server, "DROP TABLE activity_log");
  const json set =
      server.call("group.rights.set", {{"group_id", 3}, {"rights", {{{"right", "admin"}}}}});
  EXPECT_TRUE(set.contains("result")) << set;
  EXPECT_TRUE(server.wait_for_log("activity_log insert failed"));
  const auto lines = log_lines(server.stdout_text(), {"activity_log insert failed"});
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], HasSubstr("action=group.rights.set"));
  EXPECT_THAT(lines[0], HasSubstr("user_id=None"));
}

}  // namespace
}  // namespace orvo::test
