// Group graphs as deep as the database file lets anyone make them: every walk over them answers
// and the server stays up.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "helpers.hpp"
#include "server_process.hpp"

namespace orvo::test {
namespace {

using nlohmann::json;

constexpr int kDepth = 100000;

const Headers kRoot{{"X-Orvo-User", "root@x.io"}};
const Headers kDeep{{"X-Orvo-User", "deep@x.io"}};

// Groups 1 .. kDepth in one chain (group i contains group i + 1) whose bottom contains group 1
// again, written straight into the file as an operator's tool could. Group 1 holds admin and
// contains user 1; the bottom group contains user 7; the group just above it holds group_manage.
void write_chain(const ServerProcess& server) {
  const std::string rows = fmt::format(
      R"sql(
    INSERT INTO users (id, email, data) VALUES
      (1, 'root@x.io', '{2}'), (7, 'deep@x.io', '{3}'), (8, 'late@x.io', '{4}');
    WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < {0})
    INSERT INTO groups (id, workspace_id, name, data)
      SELECT i, 0, 'g' || i, json_object('id', i, 'name', 'g' || i) FROM n;
    WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < {0})
    INSERT INTO group_members (group_id, member_id, member_type, data)
      SELECT i, i + 1, 'group', '{{}}' FROM n WHERE i < {0};
    INSERT INTO group_members VALUES (1, 1, 'user', '{{}}'), ({0}, 7, 'user', '{{}}'),
      ({0}, 1, 'group', '{{}}');
    INSERT INTO group_rights VALUES (1, 'admin', '[]', '{{}}'), ({1}, 'group_manage', '[]', '{{}}');
  )sql",
      kDepth, kDepth - 1, stored_user(1, "root", "root@x.io").dump(),
      stored_user(7, "deep", "deep@x.io").dump(), stored_user(8, "late", "late@x.io").dump());
  exec_sql(server, rows);
}

std::vector<int> resolved_ids(const ServerProcess& server, int group) {
  std::vector<int> ids;
  const json users = result(server.call("group.members.resolve", {{"group_id", group}}, kRoot));
  for (const auto& user : users) ids.push_back(user["id"]);
  return ids;
}

TEST(DeepGroups, HundredThousandLevelsAnswerAndTheServerStaysUp) {
  ServerProcess server(proxy_mode());
  write_chain(server);

  EXPECT_EQ(resolved_ids(server, 1), (std::vector<int>{1, 7}));
  // From the middle, down and through the loop back to the top.
  EXPECT_EQ(resolved_ids(server, kDepth / 2), (std::vector<int>{1, 7}));

  // Rights reach ten levels up: the admin right 100,000 levels away is not among them.
  EXPECT_EQ(result(server.call("user.permissions", json::object(), kDeep)),
            json::parse(R"([{"right":"group_manage","workspace_ids":[]}])"));
  EXPECT_EQ(error(server.call("workspace.create", {{"name", "w"}}, kDeep))["message"],
            "caller '7' lacks permission for 'workspace.create'");

  // The bottom group sits, 100,000 levels down, inside the administrators' group: changing its
  // members is an administrator's act.
  const json add{{"group_id", kDepth}, {"member_id", 8}, {"member_type", "user"}};
  EXPECT_EQ(error(server.call("group.member.add", add, kDeep))["message"],
            "caller '7' lacks permission for 'group.admin_members'");
  EXPECT_EQ(result(server.call("group.member.add", add, kRoot))["group_id"], kDepth);

  const json nested{{"group_id", kDepth / 2}, {"member_id", 3}, {"member_type", "group"}};
  EXPECT_EQ(result(server.call("group.member.add", nested, kRoot))["member_id"], 3);

  EXPECT_EQ(resolved_ids(server, 1), (std::vector<int>{1, 7, 8}));
  EXPECT_EQ(result(server.call("system.ping"))["pong"], true);
}

}  // namespace
}  // namespace orvo::test
