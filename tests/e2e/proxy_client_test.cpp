// The proxy client against a real process on a Unix socket: the stand-in proxy, well-behaved
// or misbehaving.

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "open_rpc_error_of.hpp"
#include "orvo_proxy/client.hpp"
#include "proxy_process.hpp"
#include "server_process.hpp"

namespace orvo::test {
namespace {

using nlohmann::json;
using proxy::OpenRpcError;
using proxy::OrvoProxyServerClient;
using Kind = OpenRpcError::Kind;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// The span is counted from the moment of this call, so each in(3s) gives its call a fresh three
// seconds instead of a share of one budget.
proxy::Deadline in(Clock::duration span) {
  return Clock::now() + span;
}

// Points ORVO_SOCKET_DIR somewhere for one test.
class SocketDirEnv {
 public:
  explicit SocketDirEnv(const std::string& dir) {
    // The value is copied before setenv runs, because the pointer from getenv may not survive a
    // change to the environment.
    if (const char* old = std::getenv("ORVO_SOCKET_DIR")) old_ = old;
    ::setenv("ORVO_SOCKET_DIR", dir.c_str(), 1);
  }
  // A variable that was unset is removed again, not left as an empty string, so later tests in
  // this process see the environment they started with.
  ~SocketDirEnv() {
    if (old_) {
      ::setenv("ORVO_SOCKET_DIR", old_->c_str(), 1);
    } else {
      ::unsetenv("ORVO_SOCKET_DIR");
    }
  }

 private:
  std::optional<std::string> old_;
};

TEST(ProxyClient, ListsTheProxyUsersWithTheExactRequestOnTheWire) {
  TempDir dir;
  ProxyProcess proxy(dir);
  // connect_default takes no path, so the variable must point at the proxy's directory before it
  // runs.
  SocketDirEnv env(dir.path().string());

  auto client = OrvoProxyServerClient::connect_default(in(3s));
  EXPECT_EQ(client.socket_path(), proxy.socket_path().string());
  const auto output = client.users_list(in(3s));

  std::vector<json> users;
  for (const auto& user : output.users) users.push_back(proxy::to_json(user));
  json expected = default_proxy_users();
  expected[1].erase("team");  // keys outside the six are not carried over
  EXPECT_EQ(json(users), expected);

  // A second call on the same client takes the next id.
  (void)client.users_list(in(3s));
  const auto requests = proxy.requests();
  // Two entries for two calls: connecting left no request in the record. The fatal assertion also
  // guards the indexing below.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0]["method"], "POST");
  EXPECT_EQ(requests[0]["target"], "/rpc");
  EXPECT_EQ(requests[0]["content_type"], "application/json");
  EXPECT_EQ(requests[0]["host"], "localhost");
  // Comparing the raw text pins the key order, the empty params object and the first id, which a
  // comparison of parsed values would partly miss.
  EXPECT_EQ(requests[0]["body"], R"({"jsonrpc":"2.0","method":"users.list","params":{},"id":1})");
  EXPECT_EQ(requests[1]["body"], R"({"jsonrpc":"2.0","method":"users.list","params":{},"id":2})");
}

TEST(ProxyClient, MisbehavingProxyGivesTheMatchingError) {
  struct Case {
    std::vector<std::string> args;
    Kind kind;
    std::string display;  // start of the display text
  };
  const std::vector<Case> cases{
      {{"--error"},
       Kind::RpcError,
       R"(RPC error -32001: directory offline (data: {"retry_after":5}))"},
      {{"--http-404"}, Kind::Transport, "Transport error: HTTP 404 Not Found from /rpc: no route"},
      {{"--drop-field", "notes"},
       Kind::Deserialization,
       "Deserialization error: Failed to deserialize result: users[0]: missing field `notes`"},
      {{"--hang-up"}, Kind::Transport, "Transport error: HTTP error: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.front());
    TempDir dir;
    ProxyProcess proxy(dir, {.args = c.args});
    // Connecting succeeds in each of these modes; the misbehaviour shows only once a request is
    // made, so the error must come from users_list.
    auto client = OrvoProxyServerClient::connect(proxy.socket_path().string(), in(3s));
    ::testing::internal::CaptureStderr();
    const auto error = error_of([&] { client.users_list(in(3s)); });
    // Capture ends before the first assertion, since a failing ASSERT_TRUE returns at once and
    // would leave standard error redirected.
    const std::string stderr_text = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind(), c.kind);
    // Only the start is compared, because the hang-up text goes on with a detail that is not fixed
    // here.
    EXPECT_THAT(error->what(), StartsWith(c.display));
    // Only a broken connection is reported on standard error; answers, however bad, are not.
    if (c.args.front() == "--hang-up") {
      EXPECT_THAT(stderr_text, StartsWith("OpenRPC transport: connection error: "));
    } else {
      EXPECT_EQ(stderr_text, "");
    }
  }
}

TEST(ProxyClient, DeadlineCutsOffASilentOrSlowProxy) {
  // --slow-ms makes progress on every read, so only a bound on the whole call stops it.
  const std::vector<std::vector<std::string>> modes{{"--stall"}, {"--slow-ms", "40"}};
  for (const auto& args : modes) {
    SCOPED_TRACE(args.front());
    TempDir dir;
    ProxyProcess proxy(dir, {.args = args});
    auto client = OrvoProxyServerClient::connect(proxy.socket_path().string(), in(3s));

    ::testing::internal::CaptureStderr();
    // The deadline and the measurement share this starting point, so a call that ends at its
    // deadline has taken at least 300 ms by the same clock.
    const auto start = Clock::now();
    const auto error = error_of([&] { client.users_list(start + 300ms); });
    const auto elapsed = Clock::now() - start;
    const std::string stderr_text = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind(), Kind::Timeout);
    EXPECT_EQ(std::string(error->what()), "Timeout: proxy did not answer within the deadline");
    EXPECT_GE(elapsed, 300ms);
    EXPECT_LT(elapsed, 1s);
    EXPECT_EQ(stderr_text, "");
  }
}

TEST(ProxyClient, DeadlineAlreadyPassedSendsNothing) {
  TempDir dir;
  ProxyProcess proxy(dir);
  OrvoProxyServerClient client(proxy.socket_path().string());
  // Both the boundary and a point one second back count as passed: by the time the call reads the
  // clock, now is no longer ahead.
  for (const auto deadline : {Clock::now(), Clock::now() - 1s}) {
    const auto call = error_of([&] { client.users_list(deadline); });
    ASSERT_TRUE(call);
    EXPECT_EQ(call->kind(), Kind::Timeout);
    const auto probe =
        error_of([&] { OrvoProxyServerClient::connect(client.socket_path(), deadline); });
    ASSERT_TRUE(probe);
    EXPECT_EQ(probe->kind(), Kind::Timeout);
  }
  // The proxy is alive throughout, so an empty record means that neither the calls nor the probes
  // sent it a request.
  EXPECT_TRUE(proxy.requests().empty());
}

TEST(ProxyClient, NoProxyFailsFastWithAConnectionError) {
  TempDir dir;
  SocketDirEnv env(dir.path().string());
  const std::string path = (dir.path() / "orvo_proxy" / "rpc.sock").string();
  const std::string expected = "Connection error: Failed to connect to " + path + ": ";

  // Nothing there at all.
  const auto absent = error_of([] { OrvoProxyServerClient::connect_default(in(3s)); });
  ASSERT_TRUE(absent);
  EXPECT_EQ(absent->kind(), Kind::Connection);
  // What follows the last colon is left open, as a missing file and a socket file without a
  // listener give different system errors.
  EXPECT_THAT(absent->what(), StartsWith(expected));

  // A crashed proxy leaves its socket file behind; a client made before the crash fails the
  // same way on its call.
  std::optional<ProxyProcess> proxy(std::in_place, dir);
  // Must come before the kill: this client needs a live proxy to get past connect_default, and its
  // later call then meets the dead socket.
  auto client = OrvoProxyServerClient::connect_default(in(3s));
  proxy->kill();
  const auto dead_probe = error_of([] { OrvoProxyServerClient::connect_default(in(3s)); });
  ASSERT_TRUE(dead_probe);
  EXPECT_EQ(dead_probe->kind(), Kind::Connection);
  EXPECT_THAT(dead_probe->what(), StartsWith(expected));
  const auto dead_call = error_of([&] { client.users_list(in(3s)); });
  ASSERT_TRUE(dead_call);
  EXPECT_EQ(dead_call->kind(), Kind::Connection);
  EXPECT_THAT(dead_call->what(), StartsWith(expected));
}

}  // namespace
}  // namespace orvo::test
