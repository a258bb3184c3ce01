// The message and attachment-claim stores over rows that plain SQL wrote: what they read, and
// what they write back.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "db/db.hpp"
#include "e2e/support/server_process.hpp"
#include "tables/attachment_claims.hpp"
#include "tables/message_search.hpp"
#include "tables/messages.hpp"

namespace orvo {
namespace {

using nlohmann::json;
namespace messages = store::messages;

// Channel 1 holds roots 10 and 11 (same second: the id breaks the tie), 12 (later) and 13
// (deleted). Root 10 has live replies 20 and 21 and deleted reply 22; reply 23 names root 10
// from channel 2. Message 30 sits in channel 3, which has no row. 10 and 12 are pinned.
class MessageStore : public ::testing::Test {
 protected:
  // Gives each test its own database file. Some records disagree with their columns: 11 holds its
  // channel as a string and 12 holds none, though both rows say channel 1. The tests can thus tell
  // which of the two a function reads.
  void SetUp() override {
    db_ = db::open(dir_.path() / "collab.db");
    db_->lock()->exec(R"sql(
      INSERT INTO channels (id, workspace_id, data) VALUES (1, 1, '{}'), (2, 1, '{}');
      INSERT INTO messages (id, channel_id, thread_id, user_id, created_at, data) VALUES
        (10, 1, NULL, 1, '2025-01-01 00:00:01',
         '{"channel_id":1,"content":"a","id":10,"pinned":true,"pinned_by":2}'),
        (11, 1, NULL, 1, '2025-01-01 00:00:01', '{"channel_id":"1","id":11,"extra":[1]}'),
        (12, 1, NULL, 1, '2025-01-01 00:00:05', '{"id":12,"pinned":true}'),
        (13, 1, NULL, 1, '2025-01-01 00:00:06',
         '{"deleted_at":"2025-01-02 00:00:00","id":13,"pinned":true}'),
        (20, 1, 10, 1, '2025-01-01 00:00:02', '{"id":20}'),
        (21, 1, 10, 1, '2025-01-01 00:00:03', '{"id":21}'),
        (22, 1, 10, 1, '2025-01-01 00:00:04', '{"deleted_at":"2025-01-02 00:00:00","id":22}'),
        (23, 2, 10, 1, '2025-01-01 00:00:02', '{"id":23}'),
        (30, 3, NULL, 1, '2025-01-01 00:00:01', '{"id":30}');
    )sql");
  }

  // The ids of stored records, in their order.
  static std::vector<int> ids(const std::vector<std::string>& stored) {
    // Parses each stored text and keeps the order, so the page tests check sorting along with
    // content.
    std::vector<int> out;
    for (const auto& text : stored) out.push_back(json::parse(text)["id"]);
    return out;
  }

  // The first row's first `columns` columns: integers, texts or nulls.
  static json row(db::Conn& conn, const std::string& sql, int columns = 1) {
    // No row gives an empty array, while a row holding NULL gives [null], so the two cases stay
    // apart. The statement must have at least `columns` columns.
    auto stmt = conn.prepare(sql);
    json out = json::array();
    if (!stmt.step()) return out;
    for (int column = 0; column < columns; ++column) {
      // NULL is tested first and integers next; whatever else a column holds is read as text.
      out.push_back(stmt.is_null(column)      ? json()
                    : stmt.is_integer(column) ? json(stmt.int64(column))
                                              : json(stmt.text(column)));
    }
    return out;
  }

  // Declared before db_ because members are destroyed in reverse order: the database is closed
  // before its directory goes away.
  test::TempDir dir_;
  std::unique_ptr<db::Db> db_;
};

// A record is read into named fields plus a remainder. Saving must write both back, so that fields
// the type does not know, or whose value has the wrong type, survive an edit.
TEST_F(MessageStore, ASavedMessageKeepsWhatItDoesNotName) {
  auto conn = db_->lock();
  auto message = messages::find_message(*conn, 11);
  ASSERT_TRUE(message);
  EXPECT_EQ(message->id, 11);
  EXPECT_EQ(message->channel_id, std::nullopt);  // "1" is no channel id
  EXPECT_TRUE(message->deleted_at.is_absent());
  // The channel_id that could not be read as an id stays in the remainder with the unknown field,
  // which is how it returns unchanged on saving.
  EXPECT_EQ(message->rest, json::parse(R"({"channel_id":"1","extra":[1]})"));
  message->content = "now";
  // An explicit null is written out as null, whereas an absent field is left out: the saved record
  // has edited_at but no deleted_at.
  message->edited_at = store::kNull;
  messages::save(*conn, 11, *message);
  EXPECT_EQ(messages::find_row(*conn, 11),
            json::parse(R"({"channel_id":"1","content":"now","edited_at":null,"extra":[1],)"
                        R"("id":11})"));

  // A message whose channel has no row is gone, yet its row is still there.
  EXPECT_EQ(messages::find_message(*conn, 30), std::nullopt);
  EXPECT_TRUE(messages::find_row(*conn, 30));
  EXPECT_EQ(messages::find_message(*conn, 99), std::nullopt);
  // 2^63 is one more than a signed 64-bit row id can hold. It must find nothing rather than wrap
  // to a negative id.
  EXPECT_EQ(messages::find_message(*conn, std::uint64_t{1} << 63), std::nullopt);
}

// The values must reach both the columns and the JSON record, since queries filter on the columns
// while callers get the record.
TEST_F(MessageStore, CreateFillsTheColumnsFromTheRecord) {
  auto conn = db_->lock();
  store::Message draft;
  draft.channel_id = 2;
  draft.thread_id = std::int64_t{12};
  draft.user_id = 7;
  draft.content = "hi";
  draft.created_at = "2025-03-04 05:06:07";
  // The draft has no id. The new one comes back in the result and must also stand in the stored
  // record.
  const auto made = messages::create(*conn, draft);
  ASSERT_TRUE(made.id);
  const std::string columns = "SELECT channel_id, thread_id, user_id, created_at, data";
  EXPECT_EQ(row(*conn, columns + " FROM messages WHERE id = " + std::to_string(*made.id), 5),
            (json{2, 12, 7, "2025-03-04 05:06:07",
                  R"({"channel_id":2,"content":"hi","created_at":"2025-03-04 05:06:07","id":)" +
                      std::to_string(*made.id) + R"(,"thread_id":12,"user_id":7})"}));

  draft.thread_id = store::kNull;
  const auto root = messages::create(*conn, draft);
  // The expected [null] shows a row whose thread_id is SQL NULL; a missing row would give an empty
  // array.
  EXPECT_EQ(row(*conn, "SELECT thread_id FROM messages WHERE id = " + std::to_string(*root.id)),
            json::array({nullptr}));
  // A root is a message without a thread in the channel asked about. The first message made here
  // fails because it replies to 12.
  EXPECT_TRUE(messages::is_thread_root(*conn, static_cast<std::uint64_t>(*root.id), 2));
  EXPECT_FALSE(messages::is_thread_root(*conn, static_cast<std::uint64_t>(*made.id), 2));
  EXPECT_FALSE(messages::is_thread_root(*conn, 10, 2));  // a root of another channel
  EXPECT_FALSE(messages::is_thread_root(*conn, std::uint64_t{1} << 63, 2));
}

// Each bound alone and together: the placeholders are numbered in the order the bounds are
// bound, so a bound that took another's number would page wrongly.
TEST_F(MessageStore, TopLevelPages) {
  // The page's values are, in order: before a time, since an id, before a message, and the limit.
  struct Case {
    const char* name;
    store::TopLevelPage page;
    std::vector<int> ids;  // newest first
  };
  // The time bound is strict, so 12, sent in that very second, is left out. Bounds by message
  // follow time and then id: since 10 keeps 11 of the same second. With all bounds, the time drops
  // 13, since drops 10, and the limit of 1 leaves 12 out of 12 and 11. Deleted 13 is listed like
  // the others.
  const std::vector<Case> cases = {
      {"everything", {std::nullopt, std::nullopt, std::nullopt, 10}, {13, 12, 11, 10}},
      {"limit", {std::nullopt, std::nullopt, std::nullopt, 2}, {13, 12}},
      {"before a time", {"2025-01-01 00:00:05", std::nullopt, std::nullopt, 10}, {11, 10}},
      {"since an id", {std::nullopt, 10, std::nullopt, 10}, {13, 12, 11}},
      {"before a message", {std::nullopt, std::nullopt, 11, 10}, {10}},
      {"before a reply", {std::nullopt, std::nullopt, 21, 10}, {11, 10}},
      {"before another channel's", {std::nullopt, std::nullopt, 23, 10}, {}},
      {"before nothing", {std::nullopt, std::nullopt, 99, 10}, {}},
      {"all bounds", {"2025-01-01 00:00:06", 10, 13, 1}, {12}},
  };
  auto conn = db_->lock();
  for (const auto& [name, page, expected] : cases) {
    EXPECT_EQ(ids(messages::top_level(*conn, 1, page)), expected) << name;
  }
  // Without bounds the limit takes ?2, directly after the channel: an unused bound leaves no gap
  // in the numbering.
  EXPECT_EQ(messages::top_level_statement({}),
            "SELECT data FROM messages WHERE channel_id = ?1 AND thread_id IS NULL ORDER BY "
            "created_at DESC, id DESC LIMIT ?2");
}

TEST_F(MessageStore, ThreadRootsCountLiveRepliesInTheirChannel) {
  // The connection taken here is a temporary that ends with this statement, before the next lock()
  // below.
  db_->lock()->exec(R"sql(
    INSERT INTO messages (id, channel_id, thread_id, user_id, created_at, data) VALUES
      (14, 1, NULL, 1, '2025-01-01 00:00:07', '[14]'),
      (24, 1, 14, 1, '2025-01-01 00:00:08', '{"id":24}'),
      (25, 2, 12, 1, '2025-01-01 00:00:08', '{"id":25}');
  )sql");
  auto conn = db_->lock();
  json listed = json::array();
  // Only roots with a live reply in their own channel are listed, newest first. Root 10 counts 20
  // and 21, but neither deleted 22 nor 23 from channel 2.
  for (const auto& [root, reply_count] : messages::thread_roots(*conn, 1)) {
    listed.push_back({store::record_json(root), reply_count});
  }
  // 12's only reply is in another channel; a root that is no object reads as {}.
  EXPECT_EQ(listed, json::parse(R"([[{}, 1],
      [{"channel_id":1,"content":"a","id":10,"pinned":true,"pinned_by":2}, 2]])"));
}

TEST_F(MessageStore, RepliesOfAThreadInItsChannel) {
  auto conn = db_->lock();
  // The arguments after the connection are root, channel, limit and cursor. Replies come oldest
  // first, and deleted 22 keeps its place in the page.
  EXPECT_EQ(ids(messages::replies(*conn, 10, 1, 10, std::nullopt)), (std::vector<int>{20, 21, 22}));
  EXPECT_EQ(ids(messages::replies(*conn, 10, 1, 1, std::nullopt)), (std::vector<int>{20}));
  // The cursor is exclusive: the page starts with the reply after 20.
  EXPECT_EQ(ids(messages::replies(*conn, 10, 1, 10, 20)), (std::vector<int>{21, 22}));
  EXPECT_EQ(ids(messages::replies(*conn, 10, 2, 10, std::nullopt)), (std::vector<int>{23}));
  // A cursor that is no reply of the thread gives an empty page.
  EXPECT_EQ(ids(messages::replies(*conn, 10, 1, 10, 12)), std::vector<int>{});

  // The channel is given only while it has a row itself, so 30 gives none although its message
  // exists.
  EXPECT_EQ(messages::root_channel(*conn, 10), 1);
  EXPECT_EQ(messages::root_channel(*conn, 30), std::nullopt);  // its channel has no row
  EXPECT_EQ(messages::root_channel(*conn, 99), std::nullopt);
}

TEST_F(MessageStore, PinsCountAndListOnlyLiveOnes) {
  auto conn = db_->lock();
  // 10 and 12 count; 13 is pinned too, but deleted. The list below applies the same rule and puts
  // the newest message first, not the newest pin.
  EXPECT_EQ(messages::live_pin_count(*conn, 1), 2);
  EXPECT_EQ(messages::live_pin_count(*conn, 2), 0);
  EXPECT_EQ(ids(messages::live_pinned(*conn, 1)), (std::vector<int>{12, 10}));
  // The record's channel, only as a JSON integer.
  EXPECT_EQ(messages::record_channel(*conn, 10), 1);
  // The rows of 11 and 12 both have 1 in their channel column, so these empty answers show that
  // the column does not stand in for the record.
  EXPECT_EQ(messages::record_channel(*conn, 11), std::nullopt);
  EXPECT_EQ(messages::record_channel(*conn, 12), std::nullopt);
  EXPECT_EQ(messages::record_channel(*conn, 99), std::nullopt);
}

TEST_F(MessageStore, TheSearchEntryFollowsTheRowsChannel) {
  auto conn = db_->lock();
  // Searches without a caller, so only the workspace limits the result and no membership rows are
  // needed.
  const auto search = [&](std::int64_t workspace) {
    return store::message_search::find(*conn, "kiwi", {std::nullopt, workspace},
                                       store::message_search::Order::Recent, 10);
  };
  // Message 23 is a reply in channel 2 to a root in channel 1, and its record names no channel.
  // The entry must carry 2, from the row's own column.
  messages::index_after_calls(*conn, 23, "kiwi");
  EXPECT_EQ(ids(search(1)), (std::vector<int>{23}));
  EXPECT_EQ(row(*conn, "SELECT channel FROM messages_fts WHERE rowid = 23"), json::array({2}));
  // Passing no content removes the entry.
  messages::index_after_calls(*conn, 23, std::nullopt);
  EXPECT_EQ(ids(search(1)), std::vector<int>{});
  // A message without a row gets no entry, and no failure.
  EXPECT_NO_THROW(messages::index_after_calls(*conn, 99, "kiwi"));
  EXPECT_EQ(row(*conn, "SELECT COUNT(*) FROM messages_fts"), json::array({0}));
}

class AttachmentClaims : public MessageStore {
 protected:
  void SetUp() override {
    // The base SetUp must run first: it opens the database and adds the messages. Of the uploads,
    // 5 is pending, 6 already belongs to message 10, and 7 is pending with a record that cannot be
    // parsed.
    MessageStore::SetUp();
    db_->lock()->exec(R"sql(
      INSERT INTO attachments (id, message_id, data) VALUES
        (5, NULL, '{"id":5,"message_id":null,"note":[1],"uploaded_by":1}'),
        (6, 10, '{"id":6,"message_id":10}'),
        (7, NULL, 'not json');
    )sql");
  }
};

TEST_F(AttachmentClaims, AClaimTakesOnlyAPendingUploadAndKeepsItsRecord) {
  auto conn = db_->lock();
  // An upload that is already claimed and one that does not exist give the same empty answer. A
  // pending one with an unreadable record throws instead, so it cannot pass for missing.
  EXPECT_EQ(store::attachment_claims::find_pending(*conn, 6), std::nullopt);
  EXPECT_EQ(store::attachment_claims::find_pending(*conn, 99), std::nullopt);
  EXPECT_ANY_THROW(store::attachment_claims::find_pending(*conn, 7));
  auto pending = store::attachment_claims::find_pending(*conn, 5);
  ASSERT_TRUE(pending);
  EXPECT_EQ(pending->message_id, std::nullopt);
  // Claims upload 5 for message 12, handing back the record just read so that its other fields can
  // be written again.
  store::attachment_claims::claim(*conn, 5, 12, *pending);
  // The column and the record must change together, while note and uploaded_by stay as they were.
  EXPECT_EQ(row(*conn, "SELECT message_id, data FROM attachments WHERE id = 5", 2),
            (json{12, R"({"id":5,"message_id":12,"note":[1],"uploaded_by":1})"}));
  // Once claimed, the upload is no longer pending, so a second message cannot find it to claim.
  EXPECT_EQ(store::attachment_claims::find_pending(*conn, 5), std::nullopt);
}

// Each record is checked against user 3. Anything but a JSON integer names nobody, so a string,
// null, 4.0, a missing field or a record that is no object does not count as another uploader.
TEST(AttachmentUploader, OnlyAnIntegerNamingSomeoneElseIsAnotherUploader) {
  const std::vector<std::pair<const char*, bool>> cases = {
      {R"({"uploaded_by":3})", false},
      {R"({"uploaded_by":4})", true},
      {R"({"uploaded_by":-3})", true},
      {R"({"uploaded_by":18446744073709551615})", true},
      {R"({"uploaded_by":"4"})", false},
      {R"({"uploaded_by":null})", false},
      {R"({"uploaded_by":4.0})", false},
      {R"({})", false},
      {R"([4])", false},
  };
  // The integers include 2^64 - 1, which does not fit a signed 64-bit value and must still count
  // as someone else, as must -3.
  for (const auto& [stored, other] : cases) {
    const auto attachment = store::read_record<store::ClaimedAttachment>(json::parse(stored));
    EXPECT_EQ(store::attachment_claims::uploaded_by_other(attachment, 3), other) << stored;
  }
}

}  // namespace
}  // namespace orvo
