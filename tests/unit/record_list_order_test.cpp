// The record lists in time order (workspaces, channels, groups, users, documents): rows made in
// the same second come back in one order, by id in the list's own direction, so that a busy
// second neither shuffles from call to call nor reverses a newest-first list.

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "unit/handler_fixture.hpp"

namespace orvo {
namespace {

using nlohmann::json;
using test::HandlerTest;

class RecordListOrder : public HandlerTest {
 protected:
  // Puts every row of `table` into one second: no store moves a creation time, so SQL does.
  void share_one_second(const std::string& table) {
    exec("UPDATE " + table + " SET created_at = '2025-01-01 00:00:00'");
  }

  static std::vector<std::int64_t> ids_of(const json& records) {
    std::vector<std::int64_t> ids;
    for (const auto& record : records) ids.push_back(record["id"]);
    return ids;
  }

  // The ids of `table`, largest first when `newest_first`: every row, read apart from the
  // store whose list is under test.
  std::vector<std::int64_t> all_ids(const std::string& table, bool newest_first) {
    std::vector<std::int64_t> ids;
    for (const auto& row : rows("SELECT id FROM " + table)) ids.push_back(row[0]);
    std::sort(ids.begin(), ids.end());
    if (newest_first) std::reverse(ids.begin(), ids.end());
    return ids;
  }
};

TEST_F(RecordListOrder, RowsOfOneSecondFollowTheirIdsInTheListsDirection) {
  state_.dev_mode = true;  // every caller may create
  for (const char* name : {"b", "c", "d"}) {
    call("workspace.create", {{"name", name}});
    call("channel.create", {{"workspace_id", 1}, {"name", name}});
    call("group.create", {{"name", name}});
    call("user.create", {{"name", name}});
    call("document.create", {{"workspace_id", 1}, {"title", name}});
  }
  // User 1 is a member of the fixture's channel and, as their creator, of the new ones.
  struct Case {
    const char* method;
    json params;
    const char* table;
    bool newest_first;
  };
  const std::vector<Case> cases{
      {"workspace.list", json::object(), "workspaces", true},
      {"document.list", {{"workspace_id", 1}}, "documents", true},
      {"channel.list", {{"workspace_id", 1}}, "channels", false},
      {"channel.list", {{"workspace_id", 1}, {"member_of", 1}}, "channels", false},
      {"group.list", json::object(), "groups", false},
      {"user.list", json::object(), "users", false},
  };
  for (const Case& c : cases) {
    share_one_second(c.table);
    EXPECT_EQ(ids_of(call(c.method, c.params)), all_ids(c.table, c.newest_first))
        << c.method << " " << c.params.dump();
  }
}

}  // namespace
}  // namespace orvo
