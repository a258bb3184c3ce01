// Sign-in requests from several requesters: who counts as one, and that each keeps its own
// request budget and its own newest links for a user.

#include <fstream>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "config/paths.hpp"
#include "domain/magic_links.hpp"
#include "domain/sign_in_requester.hpp"
#include "tables/sign_in_tokens.hpp"
#include "tables/users.hpp"
#include "unit/handler_fixture.hpp"
#include "unit/scoped_env.hpp"

namespace orvo {
namespace {

using nlohmann::json;

net::Ipv6Bytes peer(const std::string& address) {
  const auto parsed = net::parse_socket_address("[" + address + "]:1");
  const auto* socket = std::get_if<net::SocketAddress>(&parsed);
  if (socket == nullptr) throw std::invalid_argument(address);
  return socket->v6;
}

TEST(SignInRequester, ProxySocketAsAWholeAndTcpPeersByTheirPrefix) {
  struct Case {
    std::optional<std::string> tcp_peer;
    std::string requester;
  };
  const std::vector<Case> cases{
      {std::nullopt, "rpc.sock"},
      {"2001:db8:1:2::1", "2001:db8:1:2::/64"},
      {"2001:db8:1:2:ffff:ffff:ffff:ffff", "2001:db8:1:2::/64"},
      {"2001:db8:1:3::1", "2001:db8:1:3::/64"},
      {"::1", "::/64"},
      {"400:1:2:3:4:5:6:7", "400:1:2:3::/64"},
      // IPv4 peers share no prefix: every one is a requester of its own.
      {"::ffff:192.0.2.7", "::ffff:192.0.2.7"},
      {"::ffff:192.0.2.8", "::ffff:192.0.2.8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tcp_peer.value_or("rpc.sock"));
    const auto address = c.tcp_peer ? std::optional(peer(*c.tcp_peer)) : std::nullopt;
    EXPECT_EQ(sign_in_requester(address), c.requester);
  }
}

// The outbox goes under the test's own directory, where the tokens the operator would hand out
// can be read back.
class SignInRequests : public test::HandlerTest {
 protected:
  void SetUp() override {
    env_.set("HOME", home().string());
    std::filesystem::create_directories(data_dir_for(home()));
    HandlerTest::SetUp();
  }

  std::filesystem::path home() const { return dir_.path() / "home"; }

  json request(const std::string& email, const std::optional<std::string>& from) {
    CallContext context;
    if (from) context.tcp_peer = peer(*from);
    try {
      return std::get<json>(test::await_result(
          dispatch("auth.request_magic_link", state_, {{"email", email}}, context)));
    } catch (const RpcError& e) {
      return e.to_wire();
    }
  }

  // Each issued token, in the order the outbox received them.
  std::vector<std::string> issued() const {
    std::vector<std::string> tokens;
    std::ifstream in(magic_link_outbox(data_dir_for(home())));
    for (std::string line; std::getline(in, line);) tokens.push_back(json::parse(line)["token"]);
    return tokens;
  }

  // The user each of these token digests still signs in, or null for one that is gone.
  json holders(const std::vector<std::string>& digests) {
    auto conn = state_.db->lock();
    json users = json::array();
    for (const auto& digest : digests) {
      const auto pending = store::sign_in_tokens::find(*conn, digest);
      users.push_back(pending ? json(pending->user_id) : json(nullptr));
    }
    return users;
  }

  test::ScopedEnv env_;
};

// Budgets are per (address, requester): a TCP peer shares its /64's, and neither another /64
// nor the proxy's socket can spend it.
TEST_F(SignInRequests, EachRequesterHasItsOwnBudgetPerAddress) {
  struct Case {
    std::vector<std::optional<std::string>> earlier;  // five requests, by requester
    std::optional<std::string> sixth;
    bool refused;
  };
  const std::optional<std::string> proxy;
  const std::vector<Case> cases{
      {{"2001:db8:0:1::1", "2001:db8:0:1::2", "2001:db8:0:1::3", "2001:db8:0:1::4",
        "2001:db8:0:1::5"},
       "2001:db8:0:1:ffff::9",
       true},
      {{"2001:db8:0:1::1", "2001:db8:0:1::1", "2001:db8:0:1::1", "2001:db8:0:1::1",
        "2001:db8:0:1::1"},
       "2001:db8:0:2::1",
       false},
      {{"2001:db8:0:1::1", "2001:db8:0:1::1", "2001:db8:0:1::1", "2001:db8:0:1::1",
        "2001:db8:0:1::1"},
       proxy,
       false},
      {{proxy, proxy, proxy, proxy, proxy}, "2001:db8:0:1::1", false},
      {{proxy, proxy, proxy, proxy, proxy}, proxy, true},
      {{"::ffff:192.0.2.1", "::ffff:192.0.2.1", "::ffff:192.0.2.1", "::ffff:192.0.2.1",
        "::ffff:192.0.2.1"},
       "::ffff:192.0.2.2",
       false},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    // Known addresses and unknown ones alike, each case its own so that budgets start full.
    const std::string known = "case" + std::to_string(i) + "@x.io";
    store::User user;
    user.email = known;
    store::users::create(*state_.db->lock(), user);
    for (const std::string& email : {known, "nobody" + std::to_string(i) + "@x.io"}) {
      SCOPED_TRACE(email);
      for (const auto& from : cases[i].earlier) {
        ASSERT_TRUE(request(email, from).contains("expires_at"));
      }
      const json sixth = request(email, cases[i].sixth);
      EXPECT_EQ(sixth.value("code", 0) == -32005, cases[i].refused) << sixth;
    }
  }
}

// A flood from one /64 pushes out only its own links, oldest first; the proxy's stay.
TEST_F(SignInRequests, RequesterKeepsOnlyItsNewestThreeLinksPerUser) {
  ASSERT_TRUE(request("bob@orvo.test", std::nullopt).contains("expires_at"));
  for (const std::string from : {"2001:db8::1", "2001:db8::2", "2001:db8::1", "2001:db8::3"}) {
    ASSERT_TRUE(request("bob@orvo.test", from).contains("expires_at"));
  }
  ASSERT_TRUE(request("carol@orvo.test", "2001:db8::1").contains("expires_at"));
  const auto tokens = issued();
  ASSERT_EQ(tokens.size(), 6u);
  std::vector<std::string> digests;
  for (const auto& token : tokens) digests.push_back(hash_token(token));
  // The proxy's link stays; of the /64's four for Bob, the oldest went.
  EXPECT_EQ(holders(digests), json::parse("[2, null, 2, 2, 2, 3]"));
}

// Links nobody presents do not pile up: any issue forgets every expired one.
TEST_F(SignInRequests, IssuingForgetsExpiredLinksOfEveryUser) {
  {
    // Issued at the epoch, so that neither counts as expired yet.
    auto conn = state_.db->lock();
    store::sign_in_tokens::add(*conn, {"old", 3, "rpc.sock", 1}, 0, 3);
    store::sign_in_tokens::add(*conn, {"live", 4, "rpc.sock", 4000000000}, 0, 3);
  }
  ASSERT_TRUE(request("bob@orvo.test", std::nullopt).contains("expires_at"));
  const auto tokens = issued();
  ASSERT_EQ(tokens.size(), 1u);
  EXPECT_EQ(holders({"old", "live", hash_token(tokens[0])}), json::parse("[null, 4, 2]"));
}

}  // namespace
}  // namespace orvo
