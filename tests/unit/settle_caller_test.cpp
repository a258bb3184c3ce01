#include <gtest/gtest.h>

#include "call/rpc_error.hpp"
#include "db/db.hpp"
#include "e2e/support/server_process.hpp"
#include "identity/request_caller.hpp"
#include "identity/resolve.hpp"
#include "tables/device_bindings.hpp"
#include "tables/users.hpp"

namespace orvo {
namespace {

// Users 1 (admin, known to the proxy as "ann") and 2, with 2 bound to an overlay address.
class SettleCaller : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = db::open(dir_.path() / "collab.db");
    auto conn = db_->lock();
    for (const auto& [email, alias] : {std::pair{"ann@x.io", "ann"}, std::pair{"bo@x.io", "bo"}}) {
      store::User user;
      user.email = email;
      user.alias = alias;
      store::users::create(*conn, user);
    }
    // No call gives a role: an operator sets it in the file.
    conn->exec("UPDATE users SET role = 'admin' WHERE id = 1");
    store::device_bindings::bind(*conn, device(), 2, 1);
  }

  Caller settle(const CallerClaims& claims, bool dev_mode) {
    return settle_caller({*db_, devices_, proxy_users_, dev_mode}, claims);
  }

  // 4a0::N
  static net::Ipv6Bytes device(std::uint8_t n = 2) {
    net::Ipv6Bytes address{};
    address[0] = 0x04;
    address[1] = 0xa0;
    address[15] = n;
    return address;
  }

  test::TempDir dir_;
  std::unique_ptr<db::Db> db_;
  PeerIdentityCache devices_;
  HeaderIdentityCache proxy_users_;
};

TEST_F(SettleCaller, TransportClaims) {
  struct Case {
    const char* name;
    CallerClaims claims;
    std::optional<std::uint64_t> user_id;
    std::optional<std::string> proxy_user;
  };
  const std::vector<Case> cases{
      {"nothing", {}, std::nullopt, std::nullopt},
      {"proxy user", {std::nullopt, "ann", std::nullopt}, 1, std::nullopt},
      {"proxy user without account", {std::nullopt, "zed", std::nullopt}, std::nullopt, "zed"},
      {"device before proxy user", {device(), "ann", std::nullopt}, 2, std::nullopt},
      {"unbound device, then proxy user", {device(9), "ann", std::nullopt}, 1, std::nullopt},
      {"picker ignored outside development",
       {std::nullopt, std::nullopt, 1},
       std::nullopt,
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Caller caller = settle(c.claims, false);
    EXPECT_EQ(caller.user_id, c.user_id);
    EXPECT_EQ(caller.identity.has_value(), c.user_id.has_value());
    EXPECT_EQ(caller.proxy_user, c.proxy_user);
    EXPECT_FALSE(caller.dev_mode);
  }
  const Caller admin = settle({std::nullopt, "ann", std::nullopt}, false);
  EXPECT_EQ(admin.identity->role, CallerRole::Admin);
  const Caller from_device = settle({device(), std::nullopt, std::nullopt}, false);
  EXPECT_EQ(from_device.identity->device_addr, device());
  EXPECT_TRUE(devices_.find(device())) << "a device found in the database is cached";
}

// What a request's listener and headers claim, as RPC calls and downloads both settle it: the
// proxy's header only on the Unix socket in proxy mode, the picker only in development mode, a
// device only from an IPv6 peer (of the overlay, with an "auto:" listener).
TEST_F(SettleCaller, RequestClaims) {
  net::Ipv6Bytes outside_device = device();
  outside_device[0] = 0x20;
  store::device_bindings::bind(*db_->lock(), outside_device, 1, 1);
  net::SocketAddress overlay;
  overlay.is_v6 = true;
  overlay.v6 = device();
  net::SocketAddress outside = overlay;
  outside.v6[0] = 0x20;
  net::SocketAddress v4;
  v4.v4 = {4, 160, 0, 2};
  struct Case {
    const char* name;
    bool dev_mode;
    bool via_unix_socket;
    std::optional<net::SocketAddress> peer;
    std::optional<std::string> header;
    std::optional<std::uint64_t> picked;
    std::optional<std::uint64_t> user_id;
  };
  const std::vector<Case> cases{
      {"proxy header on the Unix socket", false, true, std::nullopt, "ann", std::nullopt, 1},
      {"proxy header on TCP", false, false, std::nullopt, "ann", std::nullopt, std::nullopt},
      {"proxy header in development", true, true, std::nullopt, "ann", std::nullopt, std::nullopt},
      {"empty header", false, true, std::nullopt, "", std::nullopt, std::nullopt},
      {"unprintable header", false, true, std::nullopt, "ann\n", std::nullopt, std::nullopt},
      {"picker in development", true, false, std::nullopt, std::nullopt, 1, 1},
      {"picker in proxy mode", false, true, std::nullopt, std::nullopt, 1, std::nullopt},
      {"overlay device over TCP", false, false, overlay, "ann", std::nullopt, 2},
      {"device outside the overlay", false, false, outside, std::nullopt, std::nullopt,
       std::nullopt},
      {"IPv4 peer", false, false, v4, std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const RequestClaims claims = read_request_claims(true, c.via_unix_socket, c.peer, c.header);
    const Caller caller =
        settle_request_caller({*db_, devices_, proxy_users_, c.dev_mode}, claims, c.picked);
    EXPECT_EQ(caller.user_id, c.user_id);
  }
}

// A miss read from a snapshot taken before a committed re-bind or deletion, and stored after that
// change evicted the key, would hand out the old user for good.
TEST(IdentityCache, AnswerReadBeforeAnEvictionIsNotStored) {
  HeaderIdentityCache cache;
  const std::uint64_t stale = cache.generation();
  cache.erase_user(1);
  cache.insert("ann", {1, CallerRole::Admin}, stale);
  EXPECT_FALSE(cache.find("ann"));

  const std::uint64_t fresh = cache.generation();
  cache.insert("ann", {1, CallerRole::Admin}, fresh);
  EXPECT_TRUE(cache.find("ann"));
  // Any eviction counts, not only one of the same key.
  const std::uint64_t before_other = cache.generation();
  cache.erase("someone else");
  cache.insert("bo", {2, CallerRole::Customer}, before_other);
  EXPECT_FALSE(cache.find("bo"));
}

TEST_F(SettleCaller, DevelopmentPicker) {
  const Caller known = settle({std::nullopt, std::nullopt, 1}, true);
  EXPECT_EQ(known.user_id, 1u);
  ASSERT_TRUE(known.identity);
  EXPECT_EQ(known.identity->role, CallerRole::Admin);
  EXPECT_TRUE(known.dev_mode);

  const Caller unknown = settle({std::nullopt, std::nullopt, 77}, true);
  EXPECT_EQ(unknown.user_id, 77u) << "an id without a row still acts";
  EXPECT_FALSE(unknown.identity);

  EXPECT_FALSE(settle({std::nullopt, std::nullopt, 0}, true).user_id) << "0 names nobody";
  EXPECT_EQ(settle({device(), std::nullopt, 1}, true).user_id, 2u) << "a bound device wins";

  try {
    settle({std::nullopt, std::nullopt, std::uint64_t{1} << 63}, true);
    FAIL() << "an id no row can have is refused";
  } catch (const RpcError& e) {
    EXPECT_EQ(e.text(), "Validation: caller_id out of range");
  }
}

TEST_F(SettleCaller, DatabaseFailureIsInternal) {
  {
    // A table that cannot be read, as only SQL can break it.
    auto conn = db_->lock();
    conn->exec("DROP TABLE device_bindings");
  }
  try {
    settle({device(), std::nullopt, std::nullopt}, false);
    FAIL();
  } catch (const RpcError& e) {
    EXPECT_EQ(e.kind(), RpcError::Kind::Internal);
  }
}

}  // namespace
}  // namespace orvo
