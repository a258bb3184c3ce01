#include "permissions/group_graph.hpp"

#include <map>
#include <string>

#include <gtest/gtest.h>

#include "db/db.hpp"
#include "e2e/support/server_process.hpp"
#include "permissions/depth_first.hpp"
#include "permissions/permissions.hpp"

namespace orvo {
namespace {

TEST(WalkDepthFirst, PreOrderWithDepthsAndStop) {
  // 1 -> {2, 5}, 2 -> {3, 4}: every child comes before its parent's later siblings.
  const std::map<int, std::vector<int>> tree{{1, {2, 5}}, {2, {3, 4}}};
  const auto children = [&](int node) {
    const auto it = tree.find(node);
    return it == tree.end() ? std::vector<int>{} : it->second;
  };
  std::string order;
  const bool stopped = walk_depth_first(std::vector<int>{1, 6}, 3, [&](int node, unsigned depth) {
    order += std::to_string(node) + "@" + std::to_string(depth) + " ";
    return WalkStep<int>{children(node)};
  });
  EXPECT_FALSE(stopped);
  EXPECT_EQ(order, "1@3 2@4 3@5 4@5 5@4 6@3 ");

  order.clear();
  EXPECT_TRUE(walk_depth_first(std::vector<int>{1, 6}, 0, [&](int node, unsigned) {
    order += std::to_string(node) + " ";
    return WalkStep<int>{children(node), node == 3};
  }));
  EXPECT_EQ(order, "1 2 3 ");
}

// A fresh database with helpers to write membership graphs the way a file may hold them.
class GroupGraphTest : public ::testing::Test {
 protected:
  void SetUp() override { db_ = db::open(dir_.path() / "collab.db"); }

  void exec(const std::string& sql) {
    auto conn = db_->lock();
    conn->exec(sql);
  }
  void member(std::int64_t group, std::int64_t member, const char* type = "group") {
    exec("INSERT INTO group_members VALUES (" + std::to_string(group) + ", " +
         std::to_string(member) + ", '" + type + "', '{}')");
  }
  // Groups first .. last in one chain: each contains the next.
  void chain(std::int64_t first, std::int64_t last) {
    exec("WITH RECURSIVE n(i) AS (SELECT " + std::to_string(first) +
         " UNION ALL SELECT i + 1 FROM n WHERE i < " + std::to_string(last - 1) +
         ") INSERT INTO group_members SELECT i, i + 1, 'group', '{}' FROM n");
  }
  void grant_admin(std::int64_t group) {
    exec("INSERT INTO group_rights VALUES (" + std::to_string(group) + ", 'admin', '[]', '{}')");
  }

  std::vector<std::int64_t> resolve(std::int64_t group) {
    auto conn = db_->lock();
    std::unordered_set<std::int64_t> visited;
    std::unordered_set<std::int64_t> seen;
    std::vector<std::int64_t> users;
    resolve_users(*conn, group, visited, users, seen);
    return users;
  }
  bool cycle(std::int64_t target, std::int64_t current) {
    auto conn = db_->lock();
    std::unordered_set<std::int64_t> visited;
    return has_cycle(*conn, target, current, visited, 0);
  }
  bool admin_above(std::int64_t group) {
    auto conn = db_->lock();
    return confers_admin(*conn, group);
  }
  std::vector<std::uint64_t> groups_of_user(std::uint64_t user) {
    auto conn = db_->lock();
    std::vector<std::uint64_t> found;
    std::unordered_set<std::uint64_t> seen;
    collect_groups(*conn, user, found, seen, 0);
    return found;
  }

  test::TempDir dir_;
  std::unique_ptr<db::Db> db_;
};

TEST_F(GroupGraphTest, ResolveKeepsFirstAppearanceOrderAndEndsOnCycles) {
  // A = 1 holds user 1 and groups B = 2 and C = 5; B holds A again, user 3 and C; C holds users
  // 1 and 4. Each user comes once, where the walk first meets it.
  member(1, 1, "user");
  member(1, 2);
  member(1, 5);
  member(2, 1);
  member(2, 3, "user");
  member(2, 5);
  member(5, 1, "user");
  member(5, 4, "user");
  EXPECT_EQ(resolve(1), (std::vector<std::int64_t>{1, 3, 4}));
  EXPECT_EQ(resolve(2), (std::vector<std::int64_t>{1, 4, 3}));
  EXPECT_EQ(resolve(9), std::vector<std::int64_t>{});
}

TEST_F(GroupGraphTest, CycleCheckLooksTenLevelsDown) {
  // 100 contains 101, which contains 102, ... down to 111.
  chain(100, 111);
  EXPECT_TRUE(cycle(110, 100));   // ten levels below
  EXPECT_FALSE(cycle(111, 100));  // eleven
  // A stored loop that does not lead to the target ends the search.
  member(5, 6);
  member(6, 5);
  EXPECT_FALSE(cycle(7, 5));
  member(6, 7);
  EXPECT_TRUE(cycle(7, 5));
}

TEST_F(GroupGraphTest, AdminAboveAtAnyHeightOnlyThroughGroups) {
  chain(1, 60);
  grant_admin(1);
  EXPECT_TRUE(admin_above(1));
  EXPECT_TRUE(admin_above(60));  // 59 levels below
  EXPECT_FALSE(admin_above(61));
  // Admin further down confers nothing upwards; a loop on the way ends the search.
  member(70, 71);
  member(71, 70);
  member(71, 1);
  EXPECT_FALSE(admin_above(70));
  grant_admin(72);
  member(72, 70);
  EXPECT_TRUE(admin_above(71));
  // A user that shares its id with a member group is not that group.
  member(80, 90, "user");
  grant_admin(80);
  EXPECT_FALSE(admin_above(90));
}

TEST_F(GroupGraphTest, RightsWalkIsPreOrderAndStopsTenLevelsUp) {
  // User 5 is in groups 20 and 10; 20 is inside 21 and 10; 10 is inside 11. Group 10 is met
  // first above 20, and its own ancestors follow it there.
  member(20, 5, "user");
  member(10, 5, "user");
  member(21, 20);
  member(10, 20);
  member(11, 10);
  EXPECT_EQ(groups_of_user(5), (std::vector<std::uint64_t>{20, 21, 10, 11}));
}

// Every walk ends on a chain far deeper than any call stack would allow.
TEST_F(GroupGraphTest, HundredThousandLevels) {
  constexpr std::int64_t kBottom = 100000;
  chain(1, kBottom);
  member(kBottom, 1);  // and back to the top
  member(kBottom, 7, "user");
  grant_admin(1);
  EXPECT_EQ(resolve(1), std::vector<std::int64_t>{7});
  EXPECT_TRUE(admin_above(kBottom));
  EXPECT_FALSE(cycle(kBottom / 2, 1));
  std::vector<std::uint64_t> ten_up;
  for (std::uint64_t group = kBottom; group > kBottom - 10; --group) ten_up.push_back(group);
  EXPECT_EQ(groups_of_user(7), ten_up);
}

}  // namespace
}  // namespace orvo
