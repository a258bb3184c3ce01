// Groups: creating and listing them, their members and nesting, and the administrators' groups
// that only administrators may change.

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tables/admins_group.hpp"
#include "tables/group_rights.hpp"
#include "tables/groups.hpp"
#include "unit/handler_fixture.hpp"

namespace orvo {
namespace {

using nlohmann::json;

constexpr std::uint64_t kAlice = 1, kBob = 2;

using GroupHandlers = test::HandlerTest;

TEST_F(GroupHandlers, CreateVariantsAndListFilter) {
  // A caller without a row still makes groups in its own name.
  constexpr std::uint64_t kManager = 7;
  grant(kManager, "group_manage");
  const json scoped =
      call("group.create", {{"name", "L1"}, {"workspace_id", 4}, {"created_by", 9}}, kManager);
  EXPECT_EQ(scoped["workspace_ids"], json::parse("[4]"));
  EXPECT_EQ(scoped["created_by"], 7);
  call("group.create", {{"name", "All"}, {"workspace_ids", json::array()}}, kManager);
  const json other = call("group.create", {{"name", "Five"}, {"workspace_ids", {5}}}, kManager);

  std::vector<std::string> names;
  for (const auto& group : call("group.list", {{"workspace_id", 4}}))
    names.push_back(group["name"]);
  EXPECT_EQ(names, (std::vector<std::string>{"L1", "All"}));
  EXPECT_EQ(call("group.list", json::object()).size(), 3u);

  const json updated =
      call("group.update", {{"id", other["id"]}, {"workspace_ids", {8, 4}}}, kManager);
  EXPECT_EQ(updated["workspace_ids"], json::parse("[8,4]"));
  EXPECT_EQ(error_of("group.get", {{"id", 999}})["code"], -32603);
}

TEST_F(GroupHandlers, MembershipCyclesAndResolution) {
  grant(kAlice, "group_manage");
  // The groups get the ids 1, 2 and 3 in this order, and the calls below use those numbers.
  for (const char* name : {"A", "B", "C"}) call("group.create", {{"name", name}});
  const auto add = [&](int group, int member, const char* type) {
    return json{{"group_id", group}, {"member_id", member}, {"member_type", type}};
  };
  call("group.member.add", add(1, 2, "group"));  // A ⊃ B
  call("group.member.add", add(2, 3, "group"));  // B ⊃ C
  // A holds B and B holds C, so putting A into C would close the ring 1, 2, 3, 1.
  EXPECT_EQ(
      error_of("group.member.add", add(3, 1, "group")),
      (json{{"code", -32004}, {"message", "adding this group would create a membership cycle"}}));
  // A group put into itself is reported as a bad parameter, with its own code and message, not as
  // a cycle.
  EXPECT_EQ(error_of("group.member.add", add(3, 3, "group")),
            (json{{"code", -32602},
                  {"data", {{"field", "member_id"}, {"group_id", 3}}},
                  {"message", "a group cannot contain itself"}}));
  EXPECT_EQ(error_of("group.member.add", add(1, 1, "robot"))["data"],
            (json{{"field", "member_type"}, {"got", "robot"}}));
  EXPECT_EQ(error_of("group.member.add", {{"group_id", 1}, {"member_id", 1}})["message"],
            "member_type required");

  call("group.member.add", add(1, 1, "user"));
  // Adding a member again is answered like the first time and stores no second row: the member
  // list below still has two entries.
  const json again = call("group.member.add", add(1, 1, "user"));
  EXPECT_EQ(again["member_type"], "user");
  call("group.member.add", add(2, 2, "user"));
  call("group.member.add", add(2, 1, "user"));
  std::vector<int> ids;
  for (const auto& user : call("group.members.resolve", {{"group_id", 1}}))
    ids.push_back(user["id"]);
  // Alice is in A directly and also through B, but comes once. Bob is found only through B.
  EXPECT_EQ(ids, (std::vector<int>{1, 2}));

  // Unlike resolve, this lists direct members only: the user Alice and the group B, without the
  // users inside B.
  const json members = call("group.member.list", {{"group_id", 1}});
  ASSERT_EQ(members.size(), 2u);
  EXPECT_EQ(members[0]["member_name"], "Alice");
  EXPECT_EQ(members[1]["member_name"], "B");

  EXPECT_EQ(call("group.delete", {{"id", 2}}), (json{{"deleted", true}}));
  // Deleting B also removed its membership in A, which leaves Alice as the only member.
  EXPECT_EQ(call("group.member.list", {{"group_id", 1}}).size(), 1u);
  EXPECT_EQ(call("group.member.remove", {{"group_id", 1}, {"member_id", 1}}),
            (json{{"removed", true}}));
  // Removing someone who is not a member is no error; the answer just says that nothing was
  // removed.
  EXPECT_EQ(call("group.member.remove", {{"group_id", 1}, {"member_id", 1}}),
            (json{{"removed", false}}));
}

// Alice is an administrator through the administrators' group 1; Bob manages groups through
// group 5; group 6 sits inside group 1; group 7 is plain.
class AdminGroups : public test::HandlerTest {
 protected:
  void SetUp() override {
    HandlerTest::SetUp();
    auto conn = state_.db->lock();
    store::admins_group::grant(*conn, kAlice);
    // Groups 2 to 4 are made only to be removed, so that the next group made is 8.
    std::int64_t expected_id = 2;
    for (const char* name : {"gone", "gone", "gone", "managers", "inner", "plain"}) {
      store::Group group;
      group.name = name;
      ASSERT_EQ(store::groups::create(*conn, group).id, expected_id++);
    }
    for (const std::uint64_t gone : {2, 3, 4}) ASSERT_TRUE(store::groups::remove(*conn, gone));
    ASSERT_TRUE(store::groups::exists(*conn, 1));
    store::groups::add_member(*conn, membership(5, kBob, "user"));
    store::groups::add_member(*conn, membership(1, 6, "group"));
    store::group_rights::grant(*conn, 5, {"group_manage", {}});
  }
  static store::GroupMember membership(std::int64_t group, std::int64_t member, const char* type) {
    store::GroupMember record;
    record.group_id = group;
    record.member_id = member;
    record.member_type = type;
    return record;
  }
  static json add(int group, int member, const char* type = "user") {
    return {{"group_id", group}, {"member_id", member}, {"member_type", type}};
  }
  // The groups of `ids` that exist, and each one's members as [group, member] pairs.
  json groups_and_members(std::initializer_list<std::uint64_t> ids) {
    auto conn = state_.db->lock();
    json found = json::array();
    json members = json::array();
    for (const auto id : ids) {
      if (store::groups::exists(*conn, id)) found.push_back(id);
      for (const auto& row : store::groups::memberships(*conn, static_cast<std::int64_t>(id))) {
        members.push_back({id, row.member_id});
      }
    }
    return {found, members};
  }
};

TEST_F(AdminGroups, AdminConferringGroupsChangeOnlyByAdmins) {
  EXPECT_EQ(error_of("group.member.add", add(1, 2), kBob)["message"],
            "caller '2' lacks permission for 'group.admin_members'");
  // Group 6 has no rights of its own, but it is a member of group 1, so joining it would make Bob
  // an administrator just as joining group 1 would.
  EXPECT_EQ(error_of("group.member.add", add(6, 2), kBob)["message"],
            "caller '2' lacks permission for 'group.admin_members'");
  EXPECT_EQ(error_of("group.member.remove", {{"group_id", 1}, {"member_id", 1}}, kBob)["message"],
            "caller '2' lacks permission for 'group.admin_members'");
  // Bob's group_manage right is enough for group 7, which leads to no administrators' group.
  EXPECT_EQ(call("group.member.add", add(7, 2), kBob)["group_id"], 7);
  EXPECT_EQ(call("group.member.add", add(6, 2), kAlice)["group_id"], 6);
}

// A group id that nobody has created yet cannot be joined: a group manager would otherwise wait
// there for an administrator to create the group and grant it rights.
TEST_F(AdminGroups, MembersJoinOnlyGroupsThatExist) {
  const int next_id = 8;
  for (const auto& [member, type] : {std::pair{2, "user"}, std::pair{5, "group"}}) {
    EXPECT_EQ(error_of("group.member.add", add(next_id, member, type), kBob),
              (json{{"code", -32003}, {"message", "Group 8 not found"}}))
        << type;
  }
  EXPECT_EQ(groups_and_members({8}), json::parse("[[],[]]"));
  // The audit trail is only ever appended to; its rows are all there is to read.
  EXPECT_EQ(rows("SELECT COUNT(*) FROM activity_log"), json::parse("[[0]]"));

  const json created = call("group.create", {{"name", "Ops admins"}}, kAlice);
  ASSERT_EQ(created["id"], next_id);
  call("group.rights.set", {{"group_id", next_id}, {"rights", {{{"right", "admin"}}}}}, kAlice);
  EXPECT_EQ(call("user.permissions", json::object(), kBob),
            json::parse(R"([{"right":"group_manage","workspace_ids":[]}])"));
}

// Deleting a group empties it: for a group that makes its members administrators (itself or
// through a group it sits in) that is an administrator's act, like changing its members.
TEST_F(AdminGroups, DeletingAnAdminConferringGroupNeedsAnAdministrator) {
  const json before = groups_and_members({1, 5, 6, 7});
  EXPECT_EQ(before, json::parse("[[1,5,6,7],[[1,1],[1,6],[5,2]]]"));
  for (const int group : {1, 6}) {
    EXPECT_EQ(error_of("group.delete", {{"id", group}}, kBob),
              (json{{"code", -32002},
                    {"message", "caller '2' lacks permission for 'group.admin_members'"}}))
        << group;
  }
  EXPECT_EQ(groups_and_members({1, 5, 6, 7}), before);
  EXPECT_EQ(call("user.permissions", json::object(), kAlice),
            json::parse(R"([{"right":"admin","workspace_ids":[]}])"));

  EXPECT_EQ(call("group.delete", {{"id", 7}}, kBob), (json{{"deleted", true}}));
  EXPECT_EQ(call("group.delete", {{"id", 6}}, kAlice), (json{{"deleted", true}}));
}

}  // namespace
}  // namespace orvo
