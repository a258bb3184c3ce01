// Unread counts read the keys of live top-level messages and the cursors' positions, which
// triggers keep beside the messages and the cursors. Whatever writes them (the handlers or plain
// SQL), the answer is the one the statement over the message rows and cursor records gives.

#include <string>

#include "domain/message_queries.hpp"
#include "unit/handler_fixture.hpp"

namespace orvo {
namespace {

using nlohmann::json;

// The count over the message rows themselves, the reference for the keys.
constexpr const char* kCountedFromRows =
    "SELECT cm.channel_id, COUNT(m.id) FROM channel_members cm JOIN channels c ON "
    "c.id = cm.channel_id LEFT JOIN read_cursors rc ON rc.channel_id = cm.channel_id AND "
    "rc.user_id = cm.user_id LEFT JOIN messages m ON m.channel_id = cm.channel_id AND m.id > "
    "COALESCE( CAST(json_extract(rc.data, '$.last_read_msg') AS INTEGER), 0) AND "
    "json_extract(m.data, '$.deleted_at') IS NULL AND (m.thread_id IS NULL OR m.thread_id = 0) "
    "WHERE cm.user_id = {user} AND c.workspace_id = 1 AND "
    "json_extract(c.data, '$.archived_at') IS NULL GROUP BY cm.channel_id";

class UnreadCounts : public test::HandlerTest {
 protected:
  // The answer of read.unread_counts and of the reference, both as {"channel": count}.
  std::pair<json, json> both(std::uint64_t user) {
    const json answered = call("read.unread_counts", {{"workspace_id", 1}}, user);
    std::string sql = kCountedFromRows;
    sql.replace(sql.find("{user}"), 6, std::to_string(user));
    json expected = json::object();
    for (const auto& row : rows(sql)) expected[std::to_string(row[0].get<int>())] = row[1];
    return {answered, expected};
  }

  // Every kind of message the count tells apart, written by handlers and by plain SQL.
  void write_history() {
    for (int i = 0; i < 4; ++i) call("message.send", {{"channel_id", 1}, {"content", "hi"}}, 2);
    const json root = call("message.send", {{"channel_id", 1}, {"content", "root"}}, 2);
    call("message.send", {{"channel_id", 1}, {"content", "reply"}, {"thread_id", root["id"]}}, 3);
    const json edited = call("message.send", {{"channel_id", 1}, {"content", "x"}}, 1);
    call("message.update", {{"id", edited["id"]}, {"content", "y"}}, 1);
    const json gone = call("message.send", {{"channel_id", 1}, {"content", "gone"}}, 1);
    call("message.delete", {{"id", gone["id"]}}, 1);
    call("message.pin", {{"id", root["id"]}}, 1);
    exec(
        "INSERT INTO messages (channel_id, thread_id, user_id, data) VALUES "
        "(1, 0, 4, '{\"content\":\"thread 0 is top level\"}'), "
        "(1, NULL, 4, '{\"content\":\"deleted\",\"deleted_at\":\"2026-01-01 00:00:00\"}')");
    call("read.mark", {{"channel_id", 1}, {"last_read_msg", 3}}, 3);
    // A cursor written without the handler, then moved the same way.
    exec(
        "INSERT INTO read_cursors (channel_id, user_id, data) VALUES "
        "(1, 4, '{\"last_read_msg\":1}')");
    exec("UPDATE read_cursors SET data = '{\"last_read_msg\":2}' WHERE user_id = 4");
  }
};

TEST_F(UnreadCounts, KeysCountWhatTheRowsCount) {
  write_history();
  for (const std::uint64_t user : {1, 2, 3, 4}) {
    SCOPED_TRACE(user);
    const auto [answered, expected] = both(user);
    EXPECT_EQ(answered, expected);
  }
  EXPECT_EQ(both(1).first, json({{"1", 7}})) << "6 live top-level messages by handlers, 1 by SQL";
  EXPECT_EQ(both(3).first, json({{"1", 4}})) << "those above the cursor";
  EXPECT_EQ(both(4).first, json({{"1", 5}})) << "above a cursor written by plain SQL";
  // Deleting a message row takes its key with it.
  exec("DELETE FROM messages WHERE json_extract(data, '$.content') = 'thread 0 is top level'");
  EXPECT_EQ(both(1).first, json({{"1", 6}}));
}

TEST_F(UnreadCounts, AnOlderFileIsFilledOnOpening) {
  write_history();
  exec(
      "DROP TRIGGER live_roots_insert; DROP TRIGGER live_roots_update; "
      "DROP TRIGGER live_roots_delete; DROP TABLE live_roots");
  exec(
      "DROP TRIGGER read_cursors_position_insert; DROP TRIGGER read_cursors_position_update; "
      "DROP INDEX idx_read_cursors_position; ALTER TABLE read_cursors DROP COLUMN last_read_msg");
  exec("INSERT INTO messages (channel_id, user_id, data) VALUES (1, 4, '{\"content\":\"late\"}')");
  exec("UPDATE read_cursors SET data = '{\"last_read_msg\":4}' WHERE user_id = 3");
  state_.db.reset();
  state_.db = db::open(database());
  for (const std::uint64_t user : {1, 3, 4}) {
    const auto [answered, expected] = both(user);
    EXPECT_EQ(answered, expected);
  }
  EXPECT_EQ(both(1).first, json({{"1", 8}}));
  EXPECT_EQ(both(3).first, json({{"1", 4}})) << "from the cursor moved before the upgrade";
}

}  // namespace
}  // namespace orvo
