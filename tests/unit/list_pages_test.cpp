// Pages of the message lists: how large a page may grow, and the cursors that reach every
// message past the first page, in one order that ties within a second cannot shuffle.

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "unit/handler_fixture.hpp"

namespace orvo {
namespace {

using nlohmann::json;
using test::HandlerTest;

constexpr int kThousand = 1000;

class ListPages : public HandlerTest {
 protected:
  // A message written straight into the file: `second` seconds into 2025, a reply to `thread`
  // when given, soft-deleted when `deleted`.
  void put(int id, int second, std::optional<int> thread = std::nullopt, bool deleted = false,
           int channel = 1) {
    write_messages(
        "WITH r(i, s) AS (VALUES (" + std::to_string(id) + ", " + std::to_string(second) + "))",
        thread, deleted, channel);
  }

  // `count` live messages of channel 1 from id `first` on, each a second after the one before,
  // the first at `second`.
  void fill(int first, int count, int second, std::optional<int> thread = std::nullopt) {
    write_messages("WITH RECURSIVE r(i, s) AS (SELECT " + std::to_string(first) + ", " +
                       std::to_string(second) + " UNION ALL SELECT i + 1, s + 1 FROM r WHERE i < " +
                       std::to_string(first + count - 1) + ")",
                   thread, false, 1);
  }

  static std::vector<int> ids_of(const json& messages) {
    std::vector<int> ids;
    for (const auto& message : messages) ids.push_back(message["id"]);
    return ids;
  }
  // Every id a client reads by following `cursor` from page to page, `limit` rows at a time, in
  // the order the pages put them: `older` when each page lies before the one it came from (its
  // first message is the next cursor), else after it (its last one is). Stops after 20 pages, so
  // that a cursor the server ignores shows as repeats rather than a hang.
  std::vector<int> walk(const std::string& method, json params, const std::string& cursor,
                        bool older) {
    std::vector<int> seen;
    params["limit"] = 2;
    for (int page = 0; page < 20; ++page) {
      const std::vector<int> ids = ids_of(call(method, params));
      if (ids.empty()) break;
      seen.insert(older ? seen.begin() : seen.end(), ids.begin(), ids.end());
      params[cursor] = older ? ids.front() : ids.back();
    }
    return seen;
  }

 private:
  // One message for each row (i, s) of the table `r` that `rows` makes: id i, sent s seconds
  // into 2025, searchable as "page filler". One statement for all: through the handlers each
  // would be a commit of its own.
  void write_messages(const std::string& rows, std::optional<int> thread, bool deleted,
                      int channel) {
    const std::string at = "datetime(1735689600 + s, 'unixepoch')";
    const std::string thread_id = thread ? std::to_string(*thread) : "NULL";
    const std::string channel_id = std::to_string(channel);
    exec(rows +
         " INSERT INTO messages (id, channel_id, thread_id, user_id, created_at, data) SELECT i, " +
         channel_id + ", " + thread_id + ", 1, " + at + ", json_object('channel_id', " +
         channel_id + ", 'content', 'page filler', 'created_at', " + at + ", 'deleted_at', " +
         (deleted ? at : "NULL") + ", 'edited_at', NULL, 'id', i, 'thread_id', " + thread_id +
         ", 'updated_at', " + at + ", 'user_id', 1) FROM r");
    exec(rows + " INSERT INTO messages_fts (rowid, content) SELECT i, 'page filler' FROM r");
  }
};

TEST_F(ListPages, EveryListStopsAtAThousandRows) {
  put(1, 0);
  fill(2, kThousand + 200, 1);  // top-level ids 1 to 1201
  fill(5000, kThousand + 200, 1, 1);
  const std::uint64_t most = std::numeric_limits<std::uint64_t>::max();
  const struct {
    json limit;
    std::size_t rows;
  } cases[] = {
      {-1, kThousand},
      {std::numeric_limits<std::int64_t>::min(), kThousand},
      {kThousand + 1, kThousand},
      {1'000'000'000, kThousand},
      {std::numeric_limits<std::int64_t>::max(), kThousand},
      {most, kThousand},
      {kThousand, kThousand},
      {999, 999},
      {0, 0},
      {nullptr, 50},
      {"2000", 50},
      {2000.0, 50},
  };
  for (const auto& page : cases) {
    SCOPED_TRACE(page.limit.dump());
    const auto with_limit = [&page](json params) {
      if (!page.limit.is_null()) params["limit"] = page.limit;
      return params;
    };
    EXPECT_EQ(call("message.list", with_limit({{"channel_id", 1}})).size(), page.rows);
    EXPECT_EQ(call("thread.replies", with_limit({{"thread_id", 1}})).size(), page.rows);
    EXPECT_EQ(call("message.search", with_limit({{"query", "page filler"}})).size(), page.rows);
  }
  // The newest top-level messages, and the oldest replies.
  const std::vector<int> listed = ids_of(call("message.list", {{"channel_id", 1}, {"limit", -1}}));
  EXPECT_EQ(listed.front(), 202);
  EXPECT_EQ(listed.back(), 1201);
  const std::vector<int> replies =
      ids_of(call("thread.replies", {{"thread_id", 1}, {"limit", -1}}));
  EXPECT_EQ(replies.front(), 5000);
  EXPECT_EQ(replies.back(), 5000 + kThousand - 1);
}

// Ids out of time order, three seconds shared among several messages, a deleted message and a
// reply among them: the pages still give each live top-level message once, oldest first.
TEST_F(ListPages, BeforeIdReachesEveryMessageOnceThroughSharedSeconds) {
  put(10, 2);
  put(11, 0);
  put(12, 1);
  put(13, 0);
  put(14, 2);
  put(15, 1);
  put(16, 0);
  put(17, 1, std::nullopt, true);
  put(18, 1);
  put(19, 1, 11);
  const std::vector<int> in_time_order{11, 13, 16, 12, 15, 18, 10, 14};
  EXPECT_EQ(walk("message.list", {{"channel_id", 1}}, "before_id", true), in_time_order);
  EXPECT_EQ(ids_of(call("message.list", {{"channel_id", 1}, {"limit", -1}})), in_time_order);
  // Beside the other filters: the messages above id 12 listed before message 15.
  EXPECT_EQ(ids_of(call("message.list", {{"channel_id", 1}, {"before_id", 15}, {"since_id", 12}})),
            (std::vector<int>{13, 16}));
}

TEST_F(ListPages, AfterIdReachesEveryReplyOnceThroughSharedSeconds) {
  put(100, 0);
  put(101, 3, 100);
  put(102, 1, 100);
  put(103, 2, 100);
  put(104, 1, 100);
  put(105, 3, 100);
  put(106, 2, 100, true);
  put(107, 2);
  EXPECT_EQ(walk("thread.replies", {{"thread_id", 100}}, "after_id", false),
            (std::vector<int>{102, 104, 103, 101, 105}));
}

// A cursor that names no message of the list gives an empty page; one that is no id at all is
// refused, since ignoring it would hand a paging client its first page again, and again.
TEST_F(ListPages, CursorsOutsideTheirListGiveNothingAndMalformedOnesAreRefused) {
  put(10, 0);
  put(11, 1);
  put(12, 2, 10);
  put(13, 3, std::nullopt, false, 2);
  put(14, 3);
  put(15, 4, 14);
  const json beyond_sqlite = std::uint64_t{1} << 63;
  const struct {
    std::string method;
    json params;
    std::vector<int> ids;
  } pages[] = {
      {"message.list", {{"channel_id", 1}, {"before_id", 13}}, {}},  // another channel's
      {"message.list", {{"channel_id", 1}, {"before_id", 999}}, {}},
      {"message.list", {{"channel_id", 1}, {"before_id", beyond_sqlite}}, {}},
      {"message.list", {{"channel_id", 1}, {"before_id", nullptr}}, {10, 11, 14}},
      {"message.list", {{"channel_id", 1}, {"before_id", 14}}, {10, 11}},
      {"thread.replies", {{"thread_id", 10}, {"after_id", 15}}, {}},  // another thread's
      {"thread.replies", {{"thread_id", 10}, {"after_id", 11}}, {}},  // not a reply
      {"thread.replies", {{"thread_id", 10}, {"after_id", beyond_sqlite}}, {}},
      {"thread.replies", {{"thread_id", 10}, {"after_id", nullptr}}, {12}},
  };
  for (const auto& [method, params, ids] : pages) {
    EXPECT_EQ(ids_of(call(method, params)), ids) << method << " " << params.dump();
  }
  for (const json& malformed : {json("11"), json(-1), json(1.5), json::array({11})}) {
    SCOPED_TRACE(malformed.dump());
    EXPECT_EQ(error_of("message.list", {{"channel_id", 1}, {"before_id", malformed}}),
              (json{{"code", -32602},
                    {"data", {{"field", "before_id"}, {"reason", "invalid"}}},
                    {"message", "before_id must be a message id"}}));
    EXPECT_EQ(error_of("thread.replies", {{"thread_id", 10}, {"after_id", malformed}}),
              (json{{"code", -32602},
                    {"data", {{"field", "after_id"}, {"reason", "invalid"}}},
                    {"message", "after_id must be a message id"}}));
  }
}

// The other lists in time order break ties the same way, newest id first.
TEST_F(ListPages, TimeOrderedListsPutTheLargerIdFirstWithinASecond) {
  for (const int id : {21, 23, 22}) {
    put(id, 0);
    put(id + 10, 1, id);
    call("message.pin", {{"id", id}});
  }
  EXPECT_EQ(ids_of(call("thread.list", {{"channel_id", 1}})), (std::vector<int>{23, 22, 21}));
  EXPECT_EQ(ids_of(call("message.list_pinned", {{"channel_id", 1}})),
            (std::vector<int>{23, 22, 21}));
}

}  // namespace
}  // namespace orvo
