/*
 * Checks how a user's rights are gathered through nested groups and weighed against an action and
 * its workspace, how a device address is bound to a user, and which user a call acts for. Each
 * RightsTest case plants memberships and grants in a new database, then reads the outcome as error
 * text through check() or as a list of right names through rights_of(). The helpers take the
 * connection for themselves and release it before they return. The SelfUser rules need no
 * database.
 */
#include "permissions/permissions.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "call/params.hpp"
#include "call/rpc_error.hpp"
#include "db/db.hpp"
#include "e2e/support/server_process.hpp"
#include "identity/caller_identity.hpp"
#include "tables/group_rights.hpp"
#include "tables/groups.hpp"
#include "tables/users.hpp"

namespace orvo {
namespace {

// A fresh database with helpers to build group trees. Callers are in proxy mode unless a test
// says otherwise, so every check is real.
class RightsTest : public ::testing::Test {
 protected:
  // Opening the new file must also create the tables, since the tests write to them straight away.
  void SetUp() override { db_ = db::open(dir_.path() / "collab.db"); }

  // User and group ids are separate number ranges that may overlap; the type, "user" or "group",
  // says which one the member id belongs to. No group row has to exist first.
  void member(std::int64_t group, std::int64_t member, const char* type) {
    store::GroupMember record;
    record.group_id = group;
    record.member_id = member;
    record.member_type = type;
    store::groups::add_member(*db_->lock(), record);
  }
  // Over every workspace without `workspaces`.
  void grant(std::int64_t group, const char* right, std::vector<std::uint64_t> workspaces = {}) {
    store::group_rights::grant(*db_->lock(), group, {right, std::move(workspaces)});
  }
  // "" when the check passes, else the error's text form.
  std::string check(std::optional<std::uint64_t> caller, std::string_view action,
                    std::optional<std::uint64_t> scope = std::nullopt) {
    auto conn = db_->lock();
    try {
      // Only the caller's id is set, which leaves development mode off. Errors other than RpcError
      // are not caught and fail the test.
      check_permission(*conn, Caller{caller}, action, scope);
      return "";
    } catch (const RpcError& e) {
      return e.text();
    }
  }
  // Keeps the order and the repeats of the resolved list, which the tests below rely on.
  std::vector<std::string> rights_of(std::uint64_t user) {
    auto conn = db_->lock();
    std::vector<std::string> names;
    for (const auto& right : resolve_user_rights(*conn, user)) names.push_back(right.right);
    return names;
  }

  // Declared before db_ so that it is destroyed after it: the database is closed while its
  // directory object still exists.
  test::TempDir dir_;
  std::unique_ptr<db::Db> db_;
};

TEST_F(RightsTest, NoCallerOrNoRights) {
  EXPECT_EQ(check(std::nullopt, "workspace.create"), "Unauthenticated");
  EXPECT_EQ(check(7, "workspace.create"),
            "Permission denied: caller '7' lacks permission for 'workspace.create'");
  auto conn = db_->lock();
  // The last member turns on development mode, which passes the check even without a caller id.
  EXPECT_NO_THROW(check_permission(*conn, Caller{std::nullopt, std::nullopt, std::nullopt, true},
                                   "workspace.create", std::nullopt))
      << "development mode lets every call through";
}

TEST_F(RightsTest, RuleTable) {
  // Each of the five groups has one user and one grant, so every caller in the table below stands
  // for a single right.
  member(1, 10, "user");
  grant(1, "channel_manage", {2});
  member(2, 11, "user");
  grant(2, "workspace_admin");
  member(3, 12, "user");
  // The list names only workspace 9, yet user 12 may delete workspace 4 and update without a
  // scope: this right is not narrowed by its list.
  grant(3, "workspace_manage", {9});
  member(4, 13, "user");
  grant(4, "group_manage");
  member(5, 14, "user");
  // The same right as user 11 has, but limited to workspace 2: document.share without a scope
  // passes for 11 and fails for 14.
  grant(5, "workspace_admin", {2});

  struct Case {
    std::uint64_t caller;
    const char* action;
    std::optional<std::uint64_t> scope;
    bool passes;
  };
  // A grant limited to some workspaces fails when the call names none, as for user 10.
  // workspace_admin does not reach workspace.create, nor group_manage group.rights.set. Action
  // names are case-sensitive, so "Message.update" is refused where "message.update" passes.
  const std::vector<Case> cases{
      {10, "channel.update", 2, true},
      {10, "channel.update", 3, false},
      {10, "channel.create", 2, true},
      {10, "message.send", 2, false},
      {10, "channel.update", std::nullopt, false},
      {11, "document.share", 5, true},
      {11, "channel.archive", 8, true},
      {11, "message.delete", std::nullopt, true},
      {11, "workspace.create", std::nullopt, false},
      {12, "workspace.delete", 4, true},
      {12, "workspace.update", std::nullopt, true},
      {12, "channel.update", 9, false},
      {13, "group.member.add", std::nullopt, true},
      {13, "group.rights.set", std::nullopt, false},
      {13, "attachment.cleanup_pending", std::nullopt, false},
      {14, "document.share", std::nullopt, false},
      {14, "message.update", 2, true},
      {14, "Message.update", 2, false},
  };
  for (const auto& c : cases) {
    const std::string outcome = check(c.caller, c.action, c.scope);
    EXPECT_EQ(outcome.empty(), c.passes) << c.caller << " " << c.action << ": " << outcome;
  }
}

TEST_F(RightsTest, AdminNestedTenLevelsButNotEleven) {
  // Group chain 100 <- 101 <- ... ; group 100 holds admin.
  grant(100, "admin");
  // Level 1 puts group 101 into 100 and level 10 puts 110 into 109. User 1 thus reaches 100 as the
  // tenth group on the way up, user 2 only as the eleventh.
  for (int level = 1; level <= 10; ++level) member(100 + level - 1, 100 + level, "group");
  member(109, 1, "user");  // ten levels below: 109, 108, ..., 100
  member(110, 2, "user");  // eleven levels below
  EXPECT_EQ(check(1, "group.rights.set"), "");
  EXPECT_NE(check(2, "group.rights.set"), "");
}

TEST_F(RightsTest, CyclesEndAndUsersAreNotGroups) {
  member(1, 5, "user");
  member(2, 1, "group");
  member(1, 2, "group");  // cycle 1 <-> 2
  grant(1, "group_manage");
  grant(2, "channel_manage", {3});
  // The user's own group comes first, then the group around it. Each is visited once, so the cycle
  // neither loops forever nor repeats a right.
  EXPECT_EQ(rights_of(5), (std::vector<std::string>{"group_manage", "channel_manage"}));

  // Group 5 is inside an admin group; user 5 is in no group of its own.
  member(50, 5, "group");
  grant(50, "admin");
  // Were the member type ignored, user 5 would inherit admin through the entry for group 5.
  EXPECT_NE(check(5, "workspace.create"), "");
  const auto rights = rights_of(5);
  EXPECT_EQ(std::find(rights.begin(), rights.end(), "admin"), rights.end());
}

TEST_F(RightsTest, SameRightTwiceAndUnparsableListsSkipped) {
  member(1, 5, "user");
  member(2, 5, "user");
  grant(1, "channel_manage", {1});
  grant(2, "channel_manage", {2});
  member(3, 5, "user");
  // A list that does not parse can only be planted by SQL.
  db_->lock()->exec(
      "INSERT INTO group_rights (group_id, right, workspace_ids, data) "
      "VALUES (3, 'workspace_admin', 'not json', '{}')");
  // Both grants stay separate entries, as each has its own workspaces. The damaged row in group 3
  // is dropped without an error and without hiding the other rights.
  EXPECT_EQ(rights_of(5), (std::vector<std::string>{"channel_manage", "channel_manage"}));
}

TEST_F(RightsTest, DeviceBindingKeepsFirstBoundAt) {
  std::vector<std::int64_t> users;
  for (int i = 0; i < 2; ++i) users.push_back(*store::users::create(*db_->lock(), {}).id);
  // The other bytes are zero, so the address is stored in its short text form "4a0::1".
  net::Ipv6Bytes address{0x04, 0xa0};
  address[15] = 1;
  {
    auto conn = db_->lock();
    write_device_binding(*conn, address, users[0], 1000);
    // The same address again: the row passes to the second user and last_seen moves to 2000, while
    // bound_at keeps 1000.
    write_device_binding(*conn, address, users[1], 2000);
    // Nothing in the server reads when a binding was made or its label: only the row shows them.
    auto stmt = conn->prepare(
        "SELECT ostrale_addr, user_id, bound_at, last_seen, device_label "
        "FROM device_bindings");
    ASSERT_TRUE(stmt.step());
    EXPECT_EQ(stmt.text(0), "4a0::1");
    EXPECT_EQ(stmt.int64(1), users[1]);
    EXPECT_EQ(stmt.int64(2), 1000);
    EXPECT_EQ(stmt.int64(3), 2000);
    EXPECT_TRUE(stmt.is_null(4));
    // The second write updated the row instead of adding one.
    EXPECT_FALSE(stmt.step());
    const auto identity = find_identity_by_device(*conn, address);
    ASSERT_TRUE(identity);
    EXPECT_EQ(identity->user_id, static_cast<std::uint64_t>(users[1]));
    EXPECT_EQ(identity->device_addr, address);
  }
}

TEST(SelfUser, Rules) {
  using nlohmann::json;
  const Caller nobody{};
  const Caller five{5};
  // Without an authenticated caller the parameter decides; with one it may only repeat the
  // caller's own id.
  EXPECT_EQ(self_user_id(json{{"user_id", 7}}, nobody), 7u);
  EXPECT_EQ(self_user_id(json{{"user_id", 5}}, five), 5u);
  // A string is not read as an id, so it counts as absent and the caller's id is used instead of a
  // mismatch being reported.
  EXPECT_EQ(self_user_id(json{{"user_id", "7"}}, five), 5u);
  EXPECT_EQ(self_user_id(json::object(), five), 5u);
  try {
    self_user_id(json{{"user_id", 7}}, five);
    FAIL();
  } catch (const RpcError& e) {
    EXPECT_EQ(e.text(), "Permission denied: user_id (7) does not match authenticated identity (5)");
  }
  try {
    // A negative number counts as missing too, and with no caller to fall back on the call is
    // refused as having invalid parameters.
    self_user_id(json{{"user_id", -1}}, nobody);
    FAIL();
  } catch (const RpcError& e) {
    EXPECT_EQ(e.to_wire(), (json{{"code", -32602},
                                 {"data", {{"field", "user_id"}, {"reason", "missing"}}},
                                 {"message", "user_id required"}}));
  }
}

}  // namespace
}  // namespace orvo
