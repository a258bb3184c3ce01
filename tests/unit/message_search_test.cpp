// Search ranks the newest matches of the channels the caller may read. Below that bound it
// answers what ranking every match of those channels by bm25 answered, in the same order; past
// it, what it finds inside the index narrowed to those channels equals what scanning finds.

#include <limits>
#include <string>
#include <vector>

#include "db/schema_version.hpp"
#include "tables/message_search.hpp"
#include "unit/handler_fixture.hpp"

namespace orvo {
namespace {

using nlohmann::json;
namespace search = store::message_search;

// Every match ranked by bm25 over an index of contents alone, the caller's channels joined
// after the match: the statements search ran before it was bounded, with ties newest first.
constexpr const char* kRankedMemberInWorkspace =
    "SELECT m.id, m.data FROM reference_fts fts JOIN messages m ON m.id = fts.rowid JOIN "
    "channels c ON c.id = m.channel_id JOIN channel_members cm ON cm.channel_id = c.id AND "
    "cm.user_id = {caller} WHERE reference_fts MATCH '{match}' AND c.workspace_id = {workspace} "
    "ORDER BY fts.rank, m.id DESC LIMIT {limit}";
// There is no membership join here, so {caller} does not occur in the text. The workspace test on
// channels also drops messages whose channel has no row.
constexpr const char* kRankedWorkspace =
    "SELECT m.id, m.data FROM reference_fts fts JOIN messages m ON m.id = fts.rowid JOIN "
    "channels c ON c.id = m.channel_id WHERE reference_fts MATCH '{match}' AND c.workspace_id = "
    "{workspace} ORDER BY fts.rank, m.id DESC LIMIT {limit}";
// Membership alone does not prove that the channel still has a row, hence the EXISTS test. The two
// statements that join channels need no such test.
constexpr const char* kRankedMember =
    "SELECT m.id, m.data FROM reference_fts fts JOIN messages m ON m.id = fts.rowid JOIN "
    "channel_members cm ON cm.channel_id = m.channel_id AND cm.user_id = {caller} WHERE "
    "reference_fts MATCH '{match}' AND EXISTS (SELECT 1 FROM channels c WHERE c.id = "
    "m.channel_id) ORDER BY fts.rank, m.id DESC LIMIT {limit}";
// With neither caller nor workspace, the only limit on what matches is that the message's channel
// has a row.
constexpr const char* kRankedAll =
    "SELECT m.id, m.data FROM reference_fts fts JOIN messages m ON m.id = fts.rowid WHERE "
    "reference_fts MATCH '{match}' AND EXISTS (SELECT 1 FROM channels c WHERE c.id = "
    "m.channel_id) ORDER BY fts.rank, m.id DESC LIMIT {limit}";

// Replaces each occurrence in place, left to right. The name must not be empty: find() would then
// succeed at every position and the loop would not end.
void replace_all(std::string& text, const std::string& name, const std::string& value) {
  for (auto at = text.find(name); at != std::string::npos; at = text.find(name, at)) {
    text.replace(at, name.size(), value);
    // The search resumes behind the inserted value, so a value that contains the name is not
    // expanded again.
    at += value.size();
  }
}

// Keeps the order of the answer, so comparing two of these lists compares the ranking as well as
// the set of messages.
std::vector<std::int64_t> ids_of(const json& messages) {
  std::vector<std::int64_t> ids;
  for (const auto& message : messages) ids.push_back(message["id"]);
  return ids;
}

// Fixture for searches over rows written with plain SQL. Such rows bypass the message handlers, so
// the helpers must fill messages_fts themselves, with the channel beside the content.
class MessageSearch : public test::HandlerTest {
 protected:
  // Channels 2 and 3 in workspace 1 beside #general, channel 4 in workspace 2. Bob (2) is in
  // #general and 2, Carol (3) in 3 and 4, Dave (4) in none of the new ones.
  void add_channels() {
    // The closing DELETE takes Carol and Dave out of #general. That leaves Dave without any
    // channel, while Carol reads only channels 3 and 4, one in each workspace.
    exec(
        "INSERT INTO workspaces (id, name, data) VALUES (2, 'Other', '{}');"
        "INSERT INTO channels (id, workspace_id, data) VALUES (2, 1, '{}'), (3, 1, '{}'), "
        "(4, 2, '{}');"
        "INSERT INTO channel_members (channel_id, user_id, data) VALUES (2, 2, '{}'), "
        "(3, 3, '{}'), (4, 3, '{}');"
        "DELETE FROM channel_members WHERE channel_id = 1 AND user_id IN (3, 4);");
    answers_follow_document_ = false;
  }

  // `count` messages from `first_id` on, spread over `channels`, with contents of one to eight
  // words of a small vocabulary, so that words repeat within and across messages; one in eleven
  // is deleted and out of the index.
  void write_messages(int first_id, int count, const std::vector<int>& channels) {
    // "or" is an ordinary word of the vocabulary, so the query "OR" has messages to find and must
    // be matched as a word, not read as an FTS5 operator.
    static const std::vector<std::string> words{"alpha", "beta", "gamma", "delta", "or", "zeta"};
    // A fixed seed gives the same contents on every run, so a failing case can be repeated.
    std::uint64_t seed = 7;
    std::string sql = "BEGIN;";
    for (int id = first_id; id < first_id + count; ++id) {
      // A linear congruential step. The arithmetic is unsigned, so overflow wraps modulo 2^64 and
      // is well defined.
      seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
      std::string content;
      const int length = 1 + static_cast<int>((seed >> 33) % 8);
      for (int w = 0; w < length; ++w) {
        // Each word takes its own bits of the seed; the eighth (w = 7) shifts by 38, still within
        // 64 bits. Words 0, 3 and 6 choose between "alpha" and "beta" alone, which makes these two
        // frequent and the others rarer.
        const auto index = (seed >> (5 * w + 3)) % (w % 3 == 0 ? 2 : words.size());
        content += (w > 0 ? " " : "") + words[index];
      }
      // The id picks the channel in rotation, and a channel listed twice gets twice the share.
      // With {1, 2, 3, 4, 1}, id 5 goes to channel 1, id 6 to channel 2 and id 9 to channel 1
      // again.
      const int channel = channels[static_cast<std::size_t>(id) % channels.size()];
      const bool deleted = id % 11 == 0;
      const json record{{"id", id},
                        {"channel_id", channel},
                        {"content", content},
                        {"deleted_at", deleted ? json("2026-01-01 00:00:00") : json(nullptr)}};
      // The record goes into a quoted SQL literal without escaping. That works because no word of
      // the vocabulary contains an apostrophe.
      sql += "INSERT INTO messages (id, channel_id, user_id, data) VALUES (" + std::to_string(id) +
             ", " + std::to_string(channel) + ", 1, '" + record.dump() + "');";
      // A deleted message keeps its row in messages but gets no index entry, so a search cannot
      // match it.
      if (!deleted) {
        sql += "INSERT INTO messages_fts (rowid, content, channel) VALUES (" + std::to_string(id) +
               ", '" + content + "', " + std::to_string(channel) + ");";
      }
    }
    // One transaction for the whole batch, so SQLite does not commit after each insert.
    exec(sql + "COMMIT;");
    answers_follow_document_ = false;
  }

  // Runs one of the ranked statements and returns the ids in its order. The statement must fit the
  // arguments: an absent caller or workspace is replaced by nothing, which is valid only where the
  // placeholder does not occur.
  std::vector<std::int64_t> reference(const char* statement, const std::string& match,
                                      std::optional<std::uint64_t> caller,
                                      std::optional<std::uint64_t> workspace, int limit) {
    std::string sql = statement;
    // The match lands between single quotes in the statement, so it must be a complete FTS5
    // expression, with its double quotes, and hold no apostrophe.
    replace_all(sql, "{match}", match);
    replace_all(sql, "{caller}", caller ? std::to_string(*caller) : "");
    replace_all(sql, "{workspace}", workspace ? std::to_string(*workspace) : "");
    replace_all(sql, "{limit}", std::to_string(limit));
    std::vector<std::int64_t> ids;
    for (const auto& row : rows(sql)) {
      // Deleted messages are dropped after the LIMIT has been applied. The list does not run short
      // here, since reference_fts is copied from an index that never held them.
      if (!json::parse(row[1].get<std::string>())["deleted_at"].is_string()) ids.push_back(row[0]);
    }
    return ids;
  }

  // Calls the store directly, because the budget is an argument of find() and not among the
  // parameters these tests send with a call. The result is the stored records as JSON text, in
  // ranking order.
  std::vector<std::string> found(const std::string& query, search::Scope scope, search::Order order,
                                 std::size_t limit, std::size_t budget) {
    auto conn = state_.db->read();
    return search::find(*conn, query, scope, order, limit, budget);
  }
};

TEST_F(MessageSearch, BelowTheBoundAnswersAsRankingEveryMatchDid) {
  add_channels();
  // 600 messages stay well below the bound, which the ids expected in the next test put at 2000
  // matches. Channel 1 gets 240 of them and the other three 120 each.
  write_messages(1, 600, {1, 2, 3, 4, 1});
  // Copied only after the messages are written, so both indexes hold the same contents. Without a
  // channel column, nothing but the contents can enter the reference's bm25 score.
  exec(
      "CREATE VIRTUAL TABLE reference_fts USING fts5(content);"
      "INSERT INTO reference_fts (rowid, content) SELECT rowid, content FROM messages_fts;");
  // Caller and workspace must agree with the placeholders of the statement beside them.
  struct Scope {
    std::optional<std::uint64_t> caller;
    std::optional<std::uint64_t> workspace;
    const char* statement;
  };
  // Bob in workspace 1 reads channels 1 and 2. Carol in workspace 2 reads channel 4 alone, and
  // without a workspace both 3 and 4.
  const std::vector<Scope> scopes{{2, 1, kRankedMemberInWorkspace},
                                  {3, 2, kRankedMemberInWorkspace},
                                  {std::nullopt, 1, kRankedWorkspace},
                                  {3, std::nullopt, kRankedMember},
                                  {std::nullopt, std::nullopt, kRankedAll}};
  // The match expression each statement was given, beside the query typed.
  const std::vector<std::pair<std::string, std::string>> queries{
      {"alpha", "\"alpha\""}, {"gamma beta", "\"gamma beta\""}, {"zeta", "\"zeta\""},
      {"OR", "\"OR\""},       {"alpha or", "\"alpha or\""},     {"missing", "\"missing\""},
  };
  for (const auto& scope : scopes) {
    for (const auto& [query, match] : queries) {
      // 1000 exceeds the number of messages, so the whole ranking is compared. 3 cuts it near the
      // top, where a wrong order among equal ranks changes which ids remain.
      for (const int limit : {50, 3, 1000}) {
        SCOPED_TRACE(query + " limit " + std::to_string(limit) + " caller " +
                     std::to_string(scope.caller.value_or(0)) + " workspace " +
                     std::to_string(scope.workspace.value_or(0)));
        json params{{"query", query}, {"limit", limit}};
        if (scope.workspace) params["workspace_id"] = *scope.workspace;
        const auto expected =
            reference(scope.statement, match, scope.caller, scope.workspace, limit);
        // Sent without an order, so this also fixes relevance as the default. The second call
        // names it and goes through comment.search, which must give the same list.
        EXPECT_EQ(ids_of(call("message.search", params, scope.caller)), expected);
        params["order"] = "relevance";
        EXPECT_EQ(ids_of(call("comment.search", params, scope.caller)), expected);
      }
    }
  }
  // Dave belongs to no channel and finds nothing; nor does a search of a workspace without
  // channels.
  EXPECT_EQ(call("message.search", {{"query", "alpha"}}, 4), json::array());
  // The search of this workspace runs without a caller, so the empty answer comes from the missing
  // channels and not from missing membership.
  exec("INSERT INTO workspaces (id, name, data) VALUES (3, 'Empty', '{}')");
  EXPECT_EQ(call("message.search", {{"query", "alpha"}, {"workspace_id", 3}}, std::nullopt),
            json::array());
}

TEST_F(MessageSearch, RanksOnlyTheNewestMatchesAndRecentGivesTheNewest) {
  // This makes 2100 messages that all match. Ids 1 to 100 lie past the bound, and with them the
  // strong matches 1 to 50.
  const auto matches = static_cast<int>(search::kRankedMatches) + 100;
  // Weak matches everywhere; strong ones among the oldest hundred, beyond the bound, and five
  // among the newest.
  std::string sql = "BEGIN;";
  for (int id = 1; id <= matches; ++id) {
    // Two hits in two words outrank one hit in five under bm25, which rewards frequent terms and
    // short contents.
    const bool strong = id <= 50 || (id >= 2000 && id < 2005);
    const std::string content = strong ? "kalo kalo" : "kalo filler filler filler filler";
    sql += "INSERT INTO messages (id, channel_id, user_id, data) VALUES (" + std::to_string(id) +
           ", 1, 1, '" + json{{"id", id}, {"content", content}}.dump() + "');" +
           "INSERT INTO messages_fts (rowid, content, channel) VALUES (" + std::to_string(id) +
           ", '" + content + "', 1);";
  }
  exec(sql + "COMMIT;");
  answers_follow_document_ = false;
  // The five strong matches within the bound tie and come newest first, then the newest weak ones
  // fill the list to ten. If older matches were ranked too, 50 down to 46 would take the last five
  // places.
  const std::vector<std::int64_t> best{2004, 2003, 2002, 2001, 2000, 2100, 2099, 2098, 2097, 2096};
  const std::vector<std::int64_t> newest{2100, 2099, 2098};
  // Bob is a member of channel 1, so searching as him and searching without a caller cover the
  // same messages and must agree.
  for (const auto caller : {std::optional<std::uint64_t>(2), std::optional<std::uint64_t>()}) {
    SCOPED_TRACE(caller.value_or(0));
    const json relevance{{"query", "kalo"}, {"workspace_id", 1}, {"limit", 10}};
    EXPECT_EQ(ids_of(call("message.search", relevance, caller)), best);
    json recent{{"query", "kalo"}, {"workspace_id", 1}, {"limit", 3}, {"order", "recent"}};
    EXPECT_EQ(ids_of(call("message.search", recent, caller)), newest);
  }
}

TEST_F(MessageSearch, NarrowingInsideTheIndexFindsWhatScanningFinds) {
  add_channels();
  // Bob's channels hold one message in five; the rest are in channels he cannot read.
  write_messages(1, 1500, {1, 3, 4, 3, 4});
  // Bob's two scopes both come down to channel 1, since channel 2 gets no messages here: 300 of
  // the 1500. The last scope has no caller and covers channel 4, two messages in five.
  const std::vector<search::Scope> scopes{{2, 1}, {2, std::nullopt}, {std::nullopt, 2}};
  // No number of messages here can use up this budget, so its result serves as the scanned answer
  // the small budgets are held to.
  const std::size_t unbounded = std::numeric_limits<std::size_t>::max();
  for (const auto& scope : scopes) {
    for (const auto order : {search::Order::Relevance, search::Order::Recent}) {
      for (const std::size_t limit : {1, 7, 200}) {
        for (const std::string query : {"alpha", "beta delta", "zeta"}) {
          SCOPED_TRACE(query + " limit " + std::to_string(limit) + " order " +
                       std::to_string(order == search::Order::Recent));
          const auto scanned = found(query, scope, order, limit, unbounded);
          // Two empty lists would be equal and prove nothing, so each combination must find
          // something before the budgets are compared.
          ASSERT_FALSE(scanned.empty());
          // All three budgets are tiny beside 1500 messages. The result must not depend on the
          // budget, neither in its records nor in their order.
          for (const std::size_t budget : {1, 9, 40}) {
            EXPECT_EQ(found(query, scope, order, limit, budget), scanned) << budget;
          }
        }
      }
    }
  }
}

// The message is sent once and only the membership changes afterwards. The answers can follow only
// if search looks up membership when it runs, not when the message is indexed.
TEST_F(MessageSearch, MembershipChangesShowAtOnce) {
  const auto manager = grant(1, "channel_manage");
  const std::uint64_t channel =
      call("channel.create", {{"workspace_id", 1}, {"name", "quiet"}})["id"];
  // Sent before Bob joins, so adding him must also open messages older than his membership.
  call("message.send", {{"channel_id", channel}, {"content", "narwhal sighting"}});
  const json query{{"query", "narwhal"}, {"workspace_id", 1}};
  EXPECT_EQ(call("message.search", query, 2), json::array());
  call("channel.member.add", {{"channel_id", channel}, {"user_id", 2}});
  EXPECT_EQ(call("message.search", query, 2).size(), 1u);
  call("channel.member.remove", {{"channel_id", channel}, {"user_id", 2}});
  EXPECT_EQ(call("message.search", query, 2), json::array());
  revoke(manager);
}

TEST_F(MessageSearch, OrderIsRelevanceOrRecent) {
  call("message.send", {{"channel_id", 1}, {"content", "one two"}});
  // A null order is accepted like a missing one.
  for (const json& order : {json("relevance"), json("recent"), json(nullptr)}) {
    EXPECT_EQ(call("message.search", {{"query", "two"}, {"order", order}}).size(), 1u) << order;
  }
  // The names are compared exactly: "Recent" and the empty string are refused. Values that are no
  // string get the same message and field as unknown names.
  for (const json& order : {json("sideways"), json(""), json("Recent"), json(1), json::array()}) {
    const json error = error_of("message.search", {{"query", "two"}, {"order", order}});
    EXPECT_EQ(error["message"], "order must be \"relevance\" or \"recent\"") << order;
    EXPECT_EQ(error["data"]["field"], "order") << order;
  }
}

TEST_F(MessageSearch, AnIndexWithoutChannelsIsRebuiltOnOpening) {
  const auto kept = call("message.send", {{"channel_id", 1}, {"content", "walrus tusk"}});
  const auto gone = call("message.send", {{"channel_id", 1}, {"content", "walrus gone"}});
  // Deleted before the old index is built, so the rebuilt one must leave this message out although
  // its row remains.
  call("message.delete", {{"id", gone["id"]}});
  call("message.send", {{"channel_id", 1}, {"content", "walrus"}});
  // The layout of an older file: contents only.
  exec(
      "DROP TABLE messages_fts;"
      "CREATE VIRTUAL TABLE messages_fts USING fts5(content, content_rowid='id');"
      "INSERT INTO messages_fts (rowid, content) SELECT id, json_extract(data, '$.content') "
      "FROM messages WHERE json_extract(data, '$.deleted_at') IS NULL;"
      "PRAGMA user_version = 3;");
  // The old handle is released before the file is opened again. Opening is the step that finds
  // version 3 and rebuilds the index.
  state_.db.reset();
  state_.db = db::open(database());
  const std::int64_t first = kept["id"];
  // The three messages were sent in a row, so the last id is two above the first, with the deleted
  // one between them.
  const std::int64_t last = first + 2;
  EXPECT_EQ(
      rows("SELECT rowid, content, channel FROM messages_fts ORDER BY rowid"),
      json::array({json::array({first, "walrus tusk", 1}), json::array({last, "walrus", 1})}));
  EXPECT_EQ(rows("PRAGMA user_version")[0][0], db::kSchemaVersion);
  // The one-word content is the shorter of the two with the same single hit, so bm25 puts it
  // first.
  EXPECT_EQ(call("message.search", {{"query", "walrus"}, {"limit", 1}}, 2)[0]["content"], "walrus");
  EXPECT_EQ(ids_of(call("message.search", {{"query", "walrus"}, {"order", "recent"}}, 2)),
            std::vector<std::int64_t>({last, first}));
}

}  // namespace
}  // namespace orvo
