// The audit trail's rows as the store appends them.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "db/db.hpp"
#include "e2e/support/server_process.hpp"
#include "tables/activity.hpp"

namespace orvo {
namespace {

using nlohmann::json;

TEST(ActivityStore, AppendsOneRowPerCallWithUnstorableIdsAsNull) {
  test::TempDir dir;
  auto db = db::open(dir.path() / "collab.db");
  auto conn = db->lock();
  store::activity::append(*conn, 7, 3, "channel.create", json{{"name", "x"}, {"id", 1}});
  // 1 << 63 is 9223372036854775808, one more than a signed 64-bit column can hold, so this id is
  // expected as NULL, like the absent workspace.
  store::activity::append(*conn, std::nullopt, std::uint64_t{1} << 63, "user.update",
                          json{{"name", "bad \xff byte"}});
  // The time differs on each run, so only its presence is selected, as 1.
  auto stmt = conn->prepare(
      "SELECT workspace_id, user_id, action, data, created_at IS NOT NULL FROM activity_log "
      "ORDER BY id");
  json rows = json::array();
  while (stmt.step()) {
    const auto id = [&](int column) {
      return stmt.is_null(column) ? json() : json(stmt.int64(column));
    };
    rows.push_back({id(0), id(1), stmt.text(2), stmt.text(3), stmt.int64(4)});
  }
  // The json type sorts object keys, which puts id before name; the invalid byte \xff comes back
  // as U+FFFD.
  EXPECT_EQ(rows, json::parse(R"([[7, 3, "channel.create", "{\"id\":1,\"name\":\"x\"}", 1],
                                  [null, null, "user.update", "{\"name\":\"bad \uFFFD byte\"}", 1]])"));
}

}  // namespace
}  // namespace orvo
