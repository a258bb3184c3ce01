// Group rights: setting and reading them, the rights a user holds, and their activity record.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tables/groups.hpp"
#include "unit/handler_fixture.hpp"

namespace orvo {
namespace {

using nlohmann::json;

// These are two of the seeded fixture users. The call and error_of helpers default to caller 1, so
// requests below without an explicit caller run as kAlice, who is granted admin first.
constexpr std::uint64_t kAlice = 1, kBob = 2;

using GroupRightsHandlers = test::HandlerTest;

TEST_F(GroupRightsHandlers, SetGetPermissionsAndActivity) {
  grant(kAlice, "admin");
  {
    // Group 9 has no row: rights and memberships name groups by id alone.
    store::GroupMember bob;
    bob.group_id = 9;
    bob.member_id = kBob;
    bob.member_type = "user";
    store::groups::add_member(*state_.db->lock(), bob);
  }

  EXPECT_EQ(
      error_of("group.rights.set", {{"group_id", 9}, {"rights", json::array()}}, kBob),
      (json{{"code", -32002}, {"message", "caller '2' lacks permission for 'group.rights.set'"}}));

  const json set =
      call("group.rights.set", {{"group_id", 9},
                                {"rights",
                                 {{{"right", "channel_manage"}, {"workspace_ids", {1, "2", -3, 4}}},
                                  {{"right", "group_manage"}}}}});
  const json expected = {
      {{"group_id", 9}, {"right", "channel_manage"}, {"workspace_ids", {1, 4}}},
      {{"group_id", 9}, {"right", "group_manage"}, {"workspace_ids", json::array()}}};
  EXPECT_EQ(set, expected);
  EXPECT_EQ(call("group.rights.get", {{"group_id", 9}}, kBob).size(), 2u);
  EXPECT_EQ(call("user.permissions", json::object(), kBob),
            (json{{{"right", "channel_manage"}, {"workspace_ids", {1, 4}}},
                  {{"right", "group_manage"}, {"workspace_ids", json::array()}}}));

  // A malformed element changes nothing.
  EXPECT_EQ(
      error_of("group.rights.set",
               {{"group_id", 9}, {"rights", {{{"right", "admin"}}, {{"workspace_ids", {1}}}}}}),
      (json{{"code", -32602},
            {"data", {{"field", "rights[].right"}, {"reason", "missing"}}},
            {"message", "each right must have a 'right' field"}}));
  // An unknown right name fails in the database and rolls the whole set back.
  EXPECT_EQ(
      error_of("group.rights.set",
               {{"group_id", 9}, {"rights", {{{"right", "admin"}}, {{"right", "root"}}}}})["code"],
      -32603);
  EXPECT_EQ(call("group.rights.get", {{"group_id", 9}}, kBob).size(), 2u);

  EXPECT_EQ(error_of("group.rights.set", {{"group_id", 9}})["message"], "rights array required");
  EXPECT_EQ(error_of("group.rights.get", {{"group_id", "9"}})["message"], "group_id required");
  EXPECT_EQ(error_of("group.rights.set",
                     {{"group_id", 9223372036854775808ULL}, {"rights", json::array()}})["data"],
            (json{{"field", "group_id"}, {"reason", "out_of_range"}}));

  // The audit trail is only ever appended to; its rows are all there is to read.
  const json logged = rows("SELECT workspace_id, user_id, action, data FROM activity_log");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0][0], nullptr);
  EXPECT_EQ(logged[0][1], 1);
  EXPECT_EQ(logged[0][2], "group.rights.set");
  EXPECT_EQ(json::parse(logged[0][3].get<std::string>()),
            (json{{"group_id", 9}, {"rights", expected}, {"rights_count", 2}}));
}

}  // namespace
}  // namespace orvo
