// Group graphs as deep as the database file lets anyone make them: every walk over them answers
// and the server stays up.

#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "db/transaction.hpp"
#include "helpers.hpp"
#include "server_process.hpp"
#include "tables/group_rights.hpp"
#include "tables/groups.hpp"
#include "tables/users.hpp"

namespace orvo::test {
namespace {

using nlohmann::json;

constexpr int kDepth = 100000;

const Headers kRoot{{"X-Orvo-User", "root@x.io"}};
const Headers kDeep{{"X-Orvo-User", "deep@x.io"}};

// The users the chain names.
struct ChainUsers {
  std::int64_t root = 0;
  std::int64_t deep = 0;
  std::int64_t late = 0;
};

// Groups 1 .. kDepth in one chain (group i contains group i + 1) whose bottom contains group 1
// again, written through the stores as an operator's tool could: the methods refuse the loop.
// Group 1 holds admin and contains root; the bottom group contains deep; the group just above
// it holds group_manage.
ChainUsers write_chain(const ServerProcess& server) {
  auto conn = store_conn(server.database());
  db::Transaction transaction(*conn);
  const auto user = [&](std::int64_t id, std::string_view name, std::string_view email) {
    return *store::users::create(*conn,
                                 store::read_record<store::User>(stored_user(id, name, email)))
                .id;
  };
  ChainUsers users;
  users.root = user(1, "root", "root@x.io");
  users.deep = user(2, "deep", "deep@x.io");
  users.late = user(3, "late", "late@x.io");
  const auto member = [&](std::int64_t group, std::int64_t id, const char* type) {
    store::GroupMember record;
    record.group_id = group;
    record.member_id = id;
    record.member_type = type;
    store::groups::add_member(*conn, record);
  };
  for (int i = 1; i <= kDepth; ++i) {
    store::Group group;
    group.name = "g" + std::to_string(i);
    EXPECT_EQ(store::groups::create(*conn, group).id, i);
    if (i > 1) member(i - 1, i, "group");
  }
  member(1, users.root, "user");
  member(kDepth, users.deep, "user");
  member(kDepth, 1, "group");
  store::group_rights::grant(*conn, 1, {"admin", {}});
  store::group_rights::grant(*conn, kDepth - 1, {"group_manage", {}});
  transaction.commit();
  return users;
}

std::vector<int> resolved_ids(const ServerProcess& server, int group) {
  std::vector<int> ids;
  const json users = result(server.call("group.members.resolve", {{"group_id", group}}, kRoot));
  for (const auto& user : users) ids.push_back(user["id"]);
  return ids;
}

TEST(DeepGroups, HundredThousandLevelsAnswerAndTheServerStaysUp) {
  ServerProcess server(proxy_mode());
  const auto users = write_chain(server);
  const std::vector<int> root_and_deep{static_cast<int>(users.root), static_cast<int>(users.deep)};
  const std::string deep_lacks =
      "caller '" + std::to_string(users.deep) + "' lacks permission for ";

  EXPECT_EQ(resolved_ids(server, 1), root_and_deep);
  // From the middle, down and through the loop back to the top.
  EXPECT_EQ(resolved_ids(server, kDepth / 2), root_and_deep);

  // Rights reach ten levels up: the admin right 100,000 levels away is not among them.
  EXPECT_EQ(result(server.call("user.permissions", json::object(), kDeep)),
            json::parse(R"([{"right":"group_manage","workspace_ids":[]}])"));
  EXPECT_EQ(error(server.call("workspace.create", {{"name", "w"}}, kDeep))["message"],
            deep_lacks + "'workspace.create'");

  // The bottom group sits, 100,000 levels down, inside the administrators' group: changing its
  // members is an administrator's act.
  const json add{{"group_id", kDepth}, {"member_id", users.late}, {"member_type", "user"}};
  EXPECT_EQ(error(server.call("group.member.add", add, kDeep))["message"],
            deep_lacks + "'group.admin_members'");
  EXPECT_EQ(result(server.call("group.member.add", add, kRoot))["group_id"], kDepth);

  const json nested{{"group_id", kDepth / 2}, {"member_id", 3}, {"member_type", "group"}};
  EXPECT_EQ(result(server.call("group.member.add", nested, kRoot))["member_id"], 3);

  EXPECT_EQ(resolved_ids(server, 1),
            (std::vector<int>{static_cast<int>(users.root), static_cast<int>(users.deep),
                              static_cast<int>(users.late)}));
  EXPECT_EQ(result(server.call("system.ping"))["pong"], true);
}

}  // namespace
}  // namespace orvo::test
