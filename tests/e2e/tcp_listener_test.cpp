// The optional TCP listener: its address forms, the tcp.addr sentinel, its start-up failures,
// and how a TCP peer is (or is not) turned into a caller.

#include <chrono>
#include <cstdint>
#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "helpers.hpp"
#include "server_process.hpp"

namespace orvo::test {
namespace {

using nlohmann::json;
using ::testing::AllOf;
using ::testing::Ge;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Le;
using ::testing::MatchesRegex;
using ::testing::Not;
using ::testing::StartsWith;

// Fills only the command line and leaves the other options at their defaults, so a test can still
// add environment values or switch off wait_ready before it starts the server.
ServerOptions with_bind(const std::string& value, const std::string& mode = "dev") {
  ServerOptions options;
  options.args = {"--auth-mode", mode, "--ostrale-bind", value};
  return options;
}

// Opens a fresh connection for each call and returns the whole JSON-RPC envelope, so a test can
// look at either result or error. The params go in unchecked, which lets tests send a bare number
// such as 42.
json tcp_call(const std::string& ip, int port, const json& params = json::object(),
              const Headers& headers = {}) {
  const json request{{"jsonrpc", "2.0"}, {"id", 1}, {"method", "system.ping"}, {"params", params}};
  auto http = HttpClient::tcp(ip, port);
  return http.post_rpc(request.dump(), headers).json();
}

// Adds a user and binds `address` to it, the way magic-link sign-in would; returns the user.
std::int64_t bind_device(const ServerProcess& server, const std::string& address) {
  const auto user = add_user(server, "d@x.io", "d", "d");
  bind_address(server, address, user);
  return user;
}

TEST(TcpListener, AutoBindsIpv6OnlyOnEveryInterface) {
  // Port 0 lets the kernel pick a free port, so tests never compete for a fixed one. The real port
  // is known only from the address that wait_tcp_addr returns.
  ServerProcess server(with_bind("auto:0"));
  const std::string address = wait_tcp_addr(server);
  EXPECT_THAT(address, MatchesRegex(R"(\[::\]:[0-9]+)"));
  const int port = port_of(address);
  EXPECT_NE(port, 0);
  EXPECT_THAT(server.stdout_text(), HasSubstr("Ostrale TCP listener: " + address));

  EXPECT_EQ(tcp_call("::1", port)["result"], json({{"pong", true}}));
  // The listener does not take IPv4 as mapped IPv6, so the connect itself throws and no request is
  // sent.
  EXPECT_THROW(HttpClient::tcp("127.0.0.1", port), std::runtime_error);
}

TEST(TcpListener, LiteralAddressesAreBoundAsGiven) {
  struct Case {
    std::string bind;
    std::string client;
    std::string pattern;
  };
  // The client column is the bare IP without brackets, while the bind value and the published
  // address carry brackets for IPv6.
  const std::vector<Case> cases{
      {"[::1]:0", "::1", R"(\[::1\]:[0-9]+)"},
      {"127.0.0.1:0", "127.0.0.1", R"(127\.0\.0\.1:[0-9]+)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bind);
    ServerProcess server(with_bind(c.bind));
    const std::string address = wait_tcp_addr(server);
    EXPECT_THAT(address, MatchesRegex(c.pattern));
    EXPECT_NE(port_of(address), 0);
    EXPECT_EQ(tcp_call(c.client, port_of(address))["result"], json({{"pong", true}}));
  }
}

TEST(TcpListener, EnvironmentSuppliesTheBindAndCommandLineWins) {
  {
    ServerOptions options;
    // No flag is given here, so the listener can only have come from the variable.
    options.env["ORVO_RODUZORIRI_OSTRALE_BIND"] = "127.0.0.1:0";
    ServerProcess server(options);
    EXPECT_THAT(wait_tcp_addr(server), StartsWith("127.0.0.1:"));
  }
  {
    ServerOptions options = with_bind("[::1]:0");
    // The variable holds a value that InvalidBindValuesAreFatal shows to be fatal when given as
    // the flag. A server that starts therefore proves that the flag replaces the variable before
    // its value can do harm.
    options.env["ORVO_RODUZORIRI_OSTRALE_BIND"] = "auto:x";
    ServerProcess server(options);
    EXPECT_THAT(wait_tcp_addr(server), StartsWith("[::1]:"));
  }
}

TEST(TcpListener, InvalidBindValuesAreFatal) {
  struct Case {
    std::string value;
    std::string prefix;
  };
  // The first two values fail as socket addresses: an IPv6 address without brackets and a host
  // name, which is not resolved. The auto: values fail on the port alone, for example 70000, which
  // is above 65535.
  const std::vector<Case> cases{
      {"::1:7000", "Error: invalid --ostrale-bind '::1:7000': "},
      {"localhost:7000", "Error: invalid --ostrale-bind 'localhost:7000': "},
      {"auto:70000", "Error: invalid --ostrale-bind 'auto:70000': port suffix not u16: "},
      {"auto:x", "Error: invalid --ostrale-bind 'auto:x': port suffix not u16: "},
      {"auto:", "Error: invalid --ostrale-bind 'auto:': port suffix not u16: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    ServerOptions options = with_bind(c.value);
    // The process exits during start-up, so waiting for readiness would never succeed.
    options.wait_ready = false;
    ServerProcess server(options);
    EXPECT_EQ(server.wait_exit(), 1);
    const std::string err = server.stderr_text();
    EXPECT_THAT(err, HasSubstr(c.prefix));
    // The parser's reason follows the prefix.
    const auto at = err.find(c.prefix);
    // Skipped when the prefix is missing, because at would be npos and the sum below would wrap
    // round. A newline directly after the prefix sits at exactly at + size, so the strict
    // comparison demands at least one character of reason.
    if (at != std::string::npos) {
      EXPECT_GT(err.find('\n', at), at + c.prefix.size()) << err;
    }
    // A refused value must not leave an address behind that a client could read as a running
    // listener.
    EXPECT_FALSE(std::filesystem::exists(server.socket_dir() / "tcp.addr"));
  }
}

TEST(TcpListener, PortInUseIsFatal) {
  ServerProcess first(with_bind("127.0.0.1:0"));
  // Holds the port the kernel really assigned, and first stays in scope to the end of the test, so
  // the port is still occupied when second tries to bind it.
  const std::string taken = wait_tcp_addr(first);

  ServerOptions options = with_bind(taken);
  options.wait_ready = false;
  ServerProcess second(options);
  EXPECT_EQ(second.wait_exit(), 1);
  EXPECT_THAT(second.stderr_text(), HasSubstr("Error: TCP bind to " + taken + " failed: "));
}

TEST(TcpListener, ProxyHeaderIsIgnoredOverTcp) {
  ServerProcess server(with_bind("[::1]:0", "proxy"));
  const int port = port_of(wait_tcp_addr(server));
  // On rpc.sock an unknown proxy user is refused; over TCP there is no proxy to vouch for it.
  const auto response = tcp_call("::1", port, json::object(), {{"X-Orvo-User", "ghost"}});
  EXPECT_EQ(response["result"], json({{"pong", true}})) << response;
  EXPECT_THAT(server.stdout_text(), Not(HasSubstr("X-Orvo-User=Some(\"ghost\")")));

  // The counter-check: the same header on the Unix socket gives an error, so the success above
  // comes from the transport and not from a server that ignores the header everywhere.
  const auto unix_response = server.call("system.ping", json::object(), {{"X-Orvo-User", "ghost"}});
  EXPECT_EQ(unix_response["error"]["code"], -32002);
}

// A resolved caller must be written into params; a number cannot take it, so the answer tells
// whether the peer was resolved.
TEST(TcpListener, BoundLoopbackPeerResolvesOnLiteralListener) {
  // Peer resolution does not depend on the auth mode, so both modes must give the same answers.
  for (const std::string mode : {"proxy", "dev"}) {
    SCOPED_TRACE(mode);
    ServerProcess server(with_bind("[::1]:0", mode));
    const int port = port_of(wait_tcp_addr(server));
    // No binding exists yet, so nothing has to be written into the number and the ping succeeds.
    // The next call resolves the same address, which also shows that a failed look-up is not
    // remembered.
    EXPECT_EQ(tcp_call("::1", port, 42)["result"], json({{"pong", true}}));

    bind_device(server, "::1");
    const auto response = tcp_call("::1", port, 42);
    EXPECT_EQ(response["error"], json({{"code", -32600}, {"message", "params must be an object"}}))
        << response;
    // With object params the resolved caller can be written in, and the same peer gets its normal
    // answer.
    EXPECT_EQ(tcp_call("::1", port)["result"], json({{"pong", true}}));
  }
}

TEST(TcpListener, PeerIdentityIsCachedAfterTheFirstLookUp) {
  ServerProcess server(with_bind("[::1]:0", "proxy"));
  const int port = port_of(wait_tcp_addr(server));
  bind_device(server, "::1");
  // This call does the look-up that fills the cache; -32600 is the sign that the peer was
  // resolved.
  EXPECT_EQ(tcp_call("::1", port, 42)["error"]["code"], -32600);

  // The server never forgets a binding; only SQL takes it away behind its back.
  auto db = open_db(server.database());
  db.exec("DELETE FROM device_bindings");
  // The table is empty now, so the same error can only come from the remembered identity.
  EXPECT_EQ(tcp_call("::1", port, 42)["error"]["code"], -32600);
}

TEST(TcpListener, Ipv4PeerNeverIdentifiesACaller) {
  ServerProcess server(with_bind("127.0.0.1:0", "proxy"));
  const int port = port_of(wait_tcp_addr(server));
  const auto user = add_user(server, "d@x.io", "d", "d");
  bind_address(server, "::ffff:127.0.0.1", user);
  // Bindings are stored in IPv6 text: one in IPv4 text can only be planted by SQL.
  exec_sql(server,
           "INSERT INTO device_bindings (ostrale_addr, user_id, bound_at, last_seen) "
           "VALUES ('127.0.0.1', " +
               std::to_string(user) + ", 1, 1)");
  EXPECT_EQ(tcp_call("127.0.0.1", port, 42)["result"], json({{"pong", true}}));
}

TEST(TcpListener, AutoListenerFiltersPeersOutsideTheOverlay) {
  ServerProcess server(with_bind("auto:0", "proxy"));
  const int port = port_of(wait_tcp_addr(server));
  bind_device(server, "::1");
  // ::1 is bound, but an auto: listener only trusts overlay addresses.
  EXPECT_EQ(tcp_call("::1", port, 42)["result"], json({{"pong", true}}));
  // One call was made, so exactly one line is expected. Its parts are matched separately, which
  // leaves open how the address is written after peer=.
  const auto lines =
      log_lines(server.stdout_text(), {"DEBUG", "non-overlay peer_addr filtered (D-08)"});
  ASSERT_EQ(lines.size(), 1u) << server.stdout_text();
  EXPECT_THAT(lines[0], HasSubstr("peer="));
  EXPECT_THAT(lines[0], HasSubstr("::1"));
}

TEST(TcpListener, DatabaseErrorResolvingPeerIsInternal) {
  ServerProcess server(with_bind("[::1]:0", "proxy"));
  const int port = port_of(wait_tcp_addr(server));
  {
    // Only SQL can take the table away from under the server.
    auto db = open_db(server.database());
    // A renamed table makes the look-up query fail, whereas an empty one would only mean an
    // unknown peer.
    db.exec("ALTER TABLE device_bindings RENAME TO device_bindings_gone");
  }
  // This ping has valid params and would otherwise succeed, so the error must come from resolving
  // the peer.
  const auto response = tcp_call("::1", port);
  ASSERT_TRUE(response.contains("error")) << response;
  EXPECT_EQ(response["error"]["code"], -32603);
  EXPECT_EQ(response["error"]["message"], "Internal error — please retry or contact support");
  // The client sees only a general message; the trace id links it to the WARN line checked below.
  const std::string trace_id = response["error"]["data"]["trace_id"];

  const auto log = server.stdout_text();
  const auto db_error = log_lines(log, {"ERROR", "DB error resolving peer_addr"});
  ASSERT_EQ(db_error.size(), 1u) << log;
  EXPECT_THAT(db_error[0], HasSubstr("peer=::1"));
  EXPECT_THAT(db_error[0], HasSubstr("error="));
  EXPECT_THAT(log_lines(log, {"WARN", "Internal RPC error", "trace_id=" + trace_id}),
              Not(IsEmpty()));
}

TEST(TcpListener, MalformedRequestIsLoggedAsTcpConnectionError) {
  ServerProcess server(with_bind("[::1]:0"));
  const int port = port_of(wait_tcp_addr(server));
  auto http = HttpClient::tcp("::1", port);
  // The blank line ends the request head, so the server has a complete but invalid head to reject
  // instead of waiting for more.
  http.send_raw("NOT A REQUEST\r\n\r\n");
  EXPECT_TRUE(server.wait_for_log("HTTP TCP connection error: ")) << server.stdout_text();
  // A new connection still gets its answer, so the error ended one connection and not the
  // listener.
  EXPECT_EQ(tcp_call("::1", port)["result"], json({{"pong", true}}));
}

// Nobody stands in front of the TCP listener: its callers without an identity are limited per
// peer address, so one of them cannot flood sign-in requests. Calls on rpc.sock all come from
// the proxy with no peer address; they share no budget, or one client could spend everyone's.
TEST(TcpListener, CallsWithoutCallerAreLimitedPerPeerAddress) {
  ServerProcess server(with_bind("127.0.0.1:0", "proxy"));
  const int port = port_of(wait_tcp_addr(server));
  add_user(server, "ann@x.io", "ann", "ann");
  const auto call_from = [&](const std::string& from, const std::string& method,
                             const json& params) {
    const json request{{"jsonrpc", "2.0"}, {"id", 1}, {"method", method}, {"params", params}};
    auto http = HttpClient::tcp("127.0.0.1", port, from);
    return http.post_rpc(request.dump()).json();
  };
  // No store operation reads tokens by their user: the stored count is what shows none was made.
  const auto ann_tokens = [&] {
    auto db = open_db(server.database());
    return query_rows(db, "SELECT COUNT(*) FROM sign_in_tokens")[0][0];
  };
  const auto outbox = server.data_dir() / "outbox" / "magic-links.jsonl";

  // Each for another address, so that only the peer's budget can run out. The budget is 60 a
  // minute, refilled as the minute goes: a slow machine may be granted a few more before the
  // first refusal, never fewer.
  const auto flood_started = std::chrono::steady_clock::now();
  int granted = 0;
  for (; granted < 200; ++granted) {
    const json email{{"email", "u" + std::to_string(granted) + "@x.io"}};
    const json answer = call_from("127.0.0.1", "auth.request_magic_link", email);
    if (!answer.contains("result")) break;
  }
  const auto flood_seconds = std::chrono::duration_cast<std::chrono::seconds>(
                                 std::chrono::steady_clock::now() - flood_started)
                                 .count();
  EXPECT_GE(granted, 60);
  EXPECT_LE(granted, 60 + flood_seconds + 1);
  const json refused = call_from("127.0.0.1", "auth.request_magic_link", {{"email", "ann@x.io"}});
  ASSERT_TRUE(refused.contains("error")) << refused;
  EXPECT_EQ(refused["error"]["code"], -32005);
  EXPECT_THAT(refused["error"]["data"]["retry_after_ms"].get<std::uint64_t>(),
              AllOf(Ge(1u), Le(1000u)));
  EXPECT_EQ(call_from("127.0.0.1", "auth.whoami", json::object())["error"]["code"], -32005);
  EXPECT_EQ(ann_tokens(), 0);
  EXPECT_FALSE(std::filesystem::exists(outbox));

  // Another peer address has its own budget.
  EXPECT_TRUE(call_from("127.0.0.2", "auth.request_magic_link", {{"email", "ann@x.io"}})
                  .contains("result"));
  EXPECT_EQ(ann_tokens(), 1);
  EXPECT_TRUE(std::filesystem::exists(outbox));
  // Beyond any one peer's budget on rpc.sock, without a caller.
  for (int i = 0; i < 70; ++i) ASSERT_TRUE(server.call("auth.whoami").contains("result")) << i;
}

}  // namespace
}  // namespace orvo::test
