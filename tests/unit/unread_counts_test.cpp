// Unread counts read the keys of live top-level messages and the cursors' positions, which
// triggers keep beside the messages and the cursors. Whatever writes them (the handlers or plain
// SQL), the answer is the one the statement over the message rows and cursor records gives.

#include <set>
#include <string>
#include <vector>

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

  // Enough messages for many counter blocks of both sizes in channel 1 and a few in channels 2
  // and 3, interleaved, all by plain SQL in one transaction: replies, deleted messages, deleted
  // ones made live again, ones moved between channels (channel 3 gets one below its first
  // message), rows deleted, and rows written into the gap they leave.
  void write_many() {
    exec(R"sql(
BEGIN;
INSERT INTO channels (id, workspace_id, data) VALUES (2, 1, '{}'), (3, 1, '{}');
INSERT INTO channel_members (channel_id, user_id, data) VALUES (2, 1, '{}'), (3, 1, '{}');
WITH RECURSIVE seq(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM seq WHERE i < 20000)
INSERT INTO messages (id, channel_id, thread_id, user_id, data)
SELECT i, CASE WHEN i < 500 THEN 1 + i % 2 WHEN (i * i + i / 7) % 8 < 6 THEN 1
  WHEN (i * i + i / 7) % 8 = 6 THEN 2 ELSE 3 END, CASE WHEN i % 11 = 0 THEN i - 5 END, 2,
  CASE WHEN i % 13 = 0 THEN '{"content":"m","deleted_at":"2026-01-01 00:00:00"}'
  ELSE '{"content":"m"}' END FROM seq;
UPDATE messages SET data = '{"content":"back"}' WHERE id % 65 = 0;
UPDATE messages SET data = json_set(data, '$.deleted_at', 'now') WHERE id % 17 = 0;
UPDATE messages SET data = json_remove(data, '$.deleted_at') WHERE id % 34 = 0;
UPDATE messages SET thread_id = NULL WHERE id % 121 = 0;
UPDATE messages SET channel_id = 3 WHERE id IN (3, 4000, 4001, 9001);
UPDATE messages SET channel_id = 2 WHERE id IN (7, 15000);
DELETE FROM messages WHERE id BETWEEN 6000 AND 6400 OR id % 29 = 0;
WITH RECURSIVE seq(i) AS (SELECT 6001 UNION ALL SELECT i + 3 FROM seq WHERE i < 6390)
INSERT INTO messages (id, channel_id, user_id, data) SELECT i, 1 + i % 3, 2, '{"content":"gap"}'
FROM seq;
COMMIT;
)sql");
  }

  // The counter blocks whose `live` is not the number of keys in their range, and keys that lie
  // in no block: none, whoever wrote the messages.
  json stale_blocks() {
    return rows(
        "SELECT * FROM (SELECT b.channel_id, b.level, b.first_id, b.live, (SELECT COUNT(*) FROM "
        "live_roots lr WHERE lr.channel_id = b.channel_id AND lr.message_id >= b.first_id AND "
        "lr.message_id < COALESCE((SELECT MIN(n.first_id) FROM unread_blocks n WHERE "
        "n.channel_id = b.channel_id AND n.level = b.level AND n.first_id > b.first_id), "
        "9223372036854775807)) AS counted FROM unread_blocks b) WHERE live != counted "
        "UNION ALL SELECT lr.channel_id, l.level, NULL, NULL, lr.message_id FROM live_roots lr, "
        "(SELECT 0 AS level UNION ALL SELECT 1) l WHERE NOT EXISTS (SELECT 1 FROM unread_blocks b "
        "WHERE b.channel_id = lr.channel_id AND b.level = l.level AND b.first_id <= "
        "lr.message_id)");
  }

  // Cursor positions around the blocks: on and beside the edges of every level 1 block and of
  // a sample of level 0 blocks, in any channel, and the ends of the id line.
  std::vector<std::int64_t> positions_around_blocks() {
    std::set<std::int64_t> positions{0, 1, 777, 6200};
    const json blocks = rows("SELECT level, first_id, last_id FROM unread_blocks");
    for (std::size_t i = 0; i < blocks.size(); ++i) {
      if (blocks[i][0] == 0 && i % 9 != 0) continue;
      for (const std::int64_t edge :
           {blocks[i][1].get<std::int64_t>(), blocks[i][2].get<std::int64_t>() + 1}) {
        positions.insert({edge - 1, edge});
      }
    }
    positions.insert(rows("SELECT MAX(id) FROM messages")[0][0].get<std::int64_t>() + 50);
    // Alternately from either end, so the cursors move backwards as well as forwards.
    std::vector<std::int64_t> ordered(positions.begin(), positions.end());
    std::vector<std::int64_t> zigzag;
    for (std::size_t low = 0, high = ordered.size(); low < high;) {
      zigzag.push_back(ordered[low++]);
      if (low < high) zigzag.push_back(ordered[--high]);
    }
    return zigzag;
  }

  // User 1's answer against the reference with its cursor at each position in all three channels.
  void expect_exact_at(const std::vector<std::int64_t>& positions) {
    for (const std::int64_t position : positions) {
      SCOPED_TRACE(position);
      for (const int channel : {1, 2, 3}) {
        call("read.mark", {{"channel_id", channel}, {"last_read_msg", position}}, 1);
      }
      const auto [answered, expected] = both(1);
      ASSERT_EQ(answered, expected);
    }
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

TEST_F(UnreadCounts, CountersCountWhatTheRowsCountAtEveryCursor) {
  write_many();
  EXPECT_EQ(stale_blocks(), json::array());
  EXPECT_GE(rows("SELECT COUNT(*) FROM unread_blocks WHERE channel_id = 1 AND level = 1")[0][0], 3);
  // No cursor, then one without a position.
  EXPECT_EQ(both(1).first, both(1).second);
  call("read.mark", {{"channel_id", 2}}, 1);
  EXPECT_EQ(both(1).first, both(1).second);
  expect_exact_at(positions_around_blocks());
  // Sends and deletes through the handlers on top of the plain SQL.
  json sent = json::array();
  for (int i = 0; i < 70; ++i) {
    sent.push_back(call("message.send", {{"channel_id", 1 + i % 3}, {"content", "x"}})["id"]);
  }
  call("message.delete", {{"id", sent[0]}});
  call("message.delete", {{"id", sent[40]}});
  EXPECT_EQ(stale_blocks(), json::array());
  expect_exact_at({0, 5000, 19990, 20000, 20040, 1});
}

TEST_F(UnreadCounts, AnOlderFileGetsItsCountersOnOpening) {
  write_many();
  exec(
      "DROP TRIGGER unread_blocks_insert; DROP TRIGGER unread_blocks_delete; "
      "DROP TABLE unread_blocks");
  // Writes the counters would have seen.
  exec("DELETE FROM messages WHERE id BETWEEN 100 AND 300");
  exec("INSERT INTO messages (channel_id, user_id, data) VALUES (2, 4, '{\"content\":\"late\"}')");
  state_.db.reset();
  state_.db = db::open(database());
  EXPECT_EQ(stale_blocks(), json::array());
  expect_exact_at({0, 99, 150, 4096, 6001, 13000, 19999, 20500});
  // The triggers keep the filled counters.
  for (int i = 0; i < 70; ++i) call("message.send", {{"channel_id", 1 + i % 3}, {"content", "x"}});
  exec("DELETE FROM messages WHERE id % 7 = 0");
  exec("UPDATE messages SET channel_id = 3 WHERE id BETWEEN 10000 AND 10100");
  EXPECT_EQ(stale_blocks(), json::array());
  expect_exact_at({0, 5000, 10050, 20010, 1});
}

// A write moves at most one counter per level, whatever the history before it; reading,
// editing and pinning move none.
class CounterWrites : public UnreadCounts {
 protected:
  void SetUp() override {
    UnreadCounts::SetUp();
    exec(R"sql(
CREATE TABLE block_writes (channel_id, level, first_id);
CREATE TRIGGER block_inserted AFTER INSERT ON unread_blocks
BEGIN INSERT INTO block_writes VALUES (NEW.channel_id, NEW.level, NEW.first_id); END;
CREATE TRIGGER block_updated AFTER UPDATE ON unread_blocks
BEGIN INSERT INTO block_writes VALUES (NEW.channel_id, NEW.level, NEW.first_id); END;
CREATE TRIGGER block_deleted AFTER DELETE ON unread_blocks
BEGIN INSERT INTO block_writes VALUES (OLD.channel_id, OLD.level, OLD.first_id); END;
)sql");
  }

  // The counter rows `call` wrote, each once.
  std::int64_t rows_written(std::string_view method, const json& params) {
    exec("DELETE FROM block_writes");
    call(method, params, 1);
    return rows("SELECT COUNT(*) FROM (SELECT DISTINCT * FROM block_writes)")[0][0];
  }
};

TEST_F(CounterWrites, ASendOrADeleteMovesOneCounterPerLevel) {
  // Just short of a full level 1 block, so that the sends below start blocks of both levels.
  exec(
      "WITH RECURSIVE seq(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM seq WHERE i < 4050) "
      "INSERT INTO messages (channel_id, user_id, data) SELECT 1, 1, "
      "'{\"content\":\"m\",\"channel_id\":1,\"user_id\":1}' "
      "FROM seq");
  for (int i = 0; i < 100; ++i) {
    ASSERT_LE(rows_written("message.send", {{"channel_id", 1}, {"content", "x"}}), 2) << i;
  }
  EXPECT_EQ(rows("SELECT COUNT(*) FROM unread_blocks WHERE level = 1")[0][0], 2);
  for (const int id : {1, 64, 4097, 4150}) {
    EXPECT_EQ(rows_written("message.delete", {{"id", id}}), 2) << id;
  }
  EXPECT_EQ(stale_blocks(), json::array());
}

TEST_F(CounterWrites, ReadingEditingAndPinningMoveNone) {
  const json message = call("message.send", {{"channel_id", 1}, {"content", "x"}});
  const json reply =
      call("message.send", {{"channel_id", 1}, {"content", "r"}, {"thread_id", message["id"]}});
  EXPECT_EQ(rows_written("read.mark", {{"channel_id", 1}, {"last_read_msg", message["id"]}}), 0);
  EXPECT_EQ(rows_written("read.mark", {{"channel_id", 1}, {"last_read_msg", 0}}), 0);
  EXPECT_EQ(rows_written("message.update", {{"id", message["id"]}, {"content", "y"}}), 0);
  EXPECT_EQ(rows_written("message.update", {{"id", reply["id"]}, {"content", "s"}}), 0);
  EXPECT_EQ(rows_written("message.pin", {{"id", message["id"]}}), 0);
  EXPECT_EQ(rows_written("message.unpin", {{"id", message["id"]}}), 0);
}

}  // namespace
}  // namespace orvo
