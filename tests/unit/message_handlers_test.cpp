// Messages and comments, threads, pins, search and read cursors: what the handlers answer, store
// and announce.

#include <algorithm>
#include <array>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tables/attachments.hpp"
#include "tables/messages.hpp"
#include "unit/handler_fixture.hpp"

namespace orvo {
namespace {

using nlohmann::json;
using test::HandlerTest;

// Adds the steps that the tests below share: sending to channel 1, planting an upload and reading
// back event types. Callers are plain user ids, with user 1 as the default.
class MessageHandlers : public HandlerTest {
 protected:
  // Sends to channel 1 and returns the handler's answer. `extra` is merged last, so it can add
  // keys such as thread_id and would also replace channel_id or content.
  json send(const std::string& content, std::uint64_t caller = 1, json extra = json::object()) {
    json params{{"channel_id", 1}, {"content", content}};
    params.update(extra);
    return call("message.send", params, caller);
  }
  // A pending upload by `uploader`, as attachment.upload leaves it; returns its id.
  std::int64_t upload(std::int64_t uploader, const std::string& filename) {
    // Held across both writes and released on return, before the test makes its next call.
    auto conn = state_.db->lock();
    const std::string created_at = "2025-01-01 00:00:00";
    // The row comes first because its id is part of the record and of the storage path: id 7 with
    // a.txt gives attachments/0/7/a.txt. Only the database is touched; no file is written at that
    // path.
    const std::int64_t id = store::attachments::add_pending_row(*conn, created_at);
    store::Attachment record;
    record.id = id;
    record.uploaded_by = uploader;
    record.workspace_id = 0;
    record.filename = filename;
    record.mime_type = "text/plain";
    record.size_bytes = 0;
    record.storage_path = "attachments/0/" + std::to_string(id) + "/" + filename;
    record.created_at = created_at;
    // No message owns the upload yet. A successful message.send fills this in, after which the
    // upload can no longer be claimed.
    record.message_id = store::kNull;
    store::attachments::save(*conn, static_cast<std::uint64_t>(id), record);
    return id;
  }
  // The types of the events published since `subscription` began.
  std::vector<std::string> event_types(EventBus::Subscription& subscription) {
    // Each frame is JSON text holding the recipients and the event; only the event's type is kept,
    // in publishing order.
    std::vector<std::string> types;
    for (const auto& frame : frames(subscription))
      types.push_back(json::parse(frame)["event"]["type"]);
    return types;
  }
};

// message.* and comment.* under one table of checks.
class Messages : public MessageHandlers,
                 public ::testing::WithParamInterface<std::array<std::string, 5>> {
 protected:
  // `index` follows the order of the arrays in the instantiation below: 0 creates, 1 gets, 2
  // lists, 3 updates, 4 deletes. Passing std::nullopt makes the call without a caller.
  json verb(int index, json params, std::optional<std::uint64_t> caller = 1) {
    return call(GetParam()[index], std::move(params), caller);
  }
  // Same as verb, but returns the error object of a call that is expected to fail.
  json verb_error(int index, json params, std::optional<std::uint64_t> caller = 1) {
    return error_of(GetParam()[index], std::move(params), caller);
  }
};

// Takes one message through its whole life. User 2 writes it and user 1 reads it. The audit trail
// and the events must carry the message.* names even when the calls were made as comment.*.
TEST_P(Messages, SendReadEditDelete) {
  // Must start before the first send, or message.created would be missing from the list checked at
  // the end.
  const auto subscription = listen();
  // Surrounding spaces are kept. Only content that is blank throughout counts as empty, as
  // SendRules shows.
  const json sent = verb(0, {{"channel_id", 1}, {"content", " hi "}}, 2);
  EXPECT_EQ(sent["content"], " hi ");
  EXPECT_EQ(sent["user_id"], 2);
  EXPECT_EQ(sent["thread_id"], nullptr);
  EXPECT_EQ(sent["attachments"], json::array());
  EXPECT_EQ(sent["edited_at"], nullptr);
  const int id = sent["id"];
  // Reading returns exactly the document that sending returned, attachments included.
  EXPECT_EQ(verb(1, {{"id", id}}), sent);

  const json edited = verb(3, {{"id", id}, {"content", "hello"}}, 2);
  EXPECT_EQ(edited["content"], "hello");
  EXPECT_TRUE(edited["edited_at"].is_string());
  // Unlike send and get, an update answers without the attachments key.
  EXPECT_FALSE(edited.contains("attachments"));
  // The search index's own rows are the point: no store reads them back as they are.
  EXPECT_EQ(rows("SELECT content FROM messages_fts WHERE rowid = " + std::to_string(id)),
            json::parse(R"([["hello"]])"));

  EXPECT_EQ(verb(4, {{"id", id}}, 2), (json{{"deleted", true}, {"id", id}}));
  // A deleted message is still known by its id, so reading or editing it reports the deletion, not
  // a missing message.
  EXPECT_EQ(verb_error(1, {{"id", id}})["message"],
            "Message " + std::to_string(id) + " has been deleted");
  EXPECT_EQ(verb_error(3, {{"id", id}, {"content", "x"}}, 2)["message"],
            "Message " + std::to_string(id) + " has been deleted");
  // Deleting takes the message out of the search index at once.
  EXPECT_EQ(rows("SELECT COUNT(*) FROM messages_fts"), json::parse("[[0]]"));
  // Delete words a missing id as a comment and get words it as a message, whichever family of
  // names was called.
  EXPECT_EQ(verb_error(4, {{"id", 999}})["message"], "Comment 999 not found");
  EXPECT_EQ(verb_error(1, {{"id", 999}})["message"], "Message 999 not found");
  // The audit trail is only ever appended to; its rows are all there is to read.
  EXPECT_EQ(rows("SELECT action FROM activity_log ORDER BY id"),
            json::parse(R"([["message.send"],["message.delete"]])"));

  // Created, updated and deleted were announced, in that order.
  EXPECT_EQ(event_types(*subscription),
            (std::vector<std::string>{"message.created", "message.updated", "message.deleted"}));
}

TEST_P(Messages, SendRules) {
  // The whole error is compared because `field` and `reason` are part of the answer. The code
  // -32602 is JSON-RPC's "invalid params".
  EXPECT_EQ(verb_error(0, {{"channel_id", 1}, {"content", "   "}}),
            (json{{"code", -32602},
                  {"data", {{"field", "content"}, {"reason", "empty_without_attachments"}}},
                  {"message", "message must have content or attachments"}}));
  // A user_id in the parameters cannot make the caller someone else: 4 is refused for caller 3.
  EXPECT_EQ(verb_error(0, {{"channel_id", 1}, {"content", "x"}, {"user_id", 4}}, 3)["message"],
            "user_id (4) does not match authenticated identity (3)");
  // One character over the limit. The error gives both the limit and the length received.
  EXPECT_EQ(verb_error(0, {{"channel_id", 1}, {"content", std::string(40001, 'x')}}),
            (json{{"code", -32602},
                  {"data", {{"field", "content"}}},
                  {"message", "field `content`: must be ≤ 40000 characters (40001 given)"}}));
  // The missing channel is reported under the word Ticket, and the check pins that wording.
  EXPECT_EQ(verb_error(0, {{"channel_id", 9}, {"content", "x"}})["message"], "Ticket 9 not found");
  // A caller outside the channel needs the right to post there; with it, a sender without a row
  // is still refused.
  grant(77, "workspace_admin");
  EXPECT_EQ(verb_error(0, {{"channel_id", 1}, {"content", "x"}}, 77)["message"],
            "User 77 not found");
  // None of the refused sends above left a row behind.
  EXPECT_EQ(stored_rows("messages"), 0);
}

TEST_P(Messages, ListPagesOldestFirstWithoutReplies) {
  std::vector<int> ids;
  for (int i = 0; i < 5; ++i) ids.push_back(send("m" + std::to_string(i))["id"]);
  // This reply must not show up in any page below.
  send("reply", 1, {{"thread_id", ids[0]}});
  // Equal creation seconds leave the order to the database; spread them apart. The list orders
  // by the row's column, which no operation moves once a message is made.
  for (int i = 0; i < 5; ++i) {
    // m0 gets second 00 and m4 second 04, which makes m3 and m4 the newest two.
    exec("UPDATE messages SET created_at = '2025-01-01 00:00:0" + std::to_string(i) +
         "' WHERE id = " + std::to_string(ids[i]));
  }
  // Reduces an answer to its ids, so each check covers both the choice of messages and their
  // order.
  const auto ids_of = [](const json& messages) {
    std::vector<int> out;
    for (const auto& m : messages) out.push_back(m["id"]);
    return out;
  };
  // The limit picks the newest messages, but the page itself runs from oldest to newest.
  EXPECT_EQ(ids_of(verb(2, {{"channel_id", 1}, {"limit", 2}})), (std::vector<int>{ids[3], ids[4]}));
  // A negative limit does not shorten the page: all five come back.
  EXPECT_EQ(ids_of(verb(2, {{"channel_id", 1}, {"limit", -1}})), ids);
  // `before` is exclusive. The time given is m2's own, so only m0 and m1 qualify.
  EXPECT_EQ(ids_of(verb(2, {{"channel_id", 1}, {"before", "2025-01-01 00:00:02"}})),
            (std::vector<int>{ids[0], ids[1]}));
  // `since_id` is exclusive as well, and a limit that is not a number is ignored, not refused.
  EXPECT_EQ(ids_of(verb(2, {{"channel_id", 1}, {"since_id", ids[2]}, {"limit", "x"}})),
            (std::vector<int>{ids[3], ids[4]}));
  verb(4, {{"id", ids[4]}});
  // The limit is applied before deleted messages are dropped. The newest two rows are m3 and the
  // deleted m4, so one message is left and m2 does not move up. A page can therefore be shorter
  // than its limit while older messages remain.
  EXPECT_EQ(ids_of(verb(2, {{"channel_id", 1}, {"limit", 2}})), (std::vector<int>{ids[3]}));
  // Unlike the limit, a channel_id of the wrong type is an error; "1" is not converted to a
  // number.
  EXPECT_EQ(verb_error(2, {{"channel_id", "1"}})["message"], "channel_id required");
}

// Runs each TEST_P above once per family of names. The order inside the arrays must match the
// indexes passed to verb and verb_error. The text before the dot, message or comment, becomes the
// suffix of the test's name.
INSTANTIATE_TEST_SUITE_P(
    BothNames, Messages,
    ::testing::Values(std::array<std::string, 5>{"message.send", "message.get", "message.list",
                                                 "message.update", "message.delete"},
                      std::array<std::string, 5>{"comment.create", "comment.get", "comment.list",
                                                 "comment.update", "comment.delete"}),
    [](const auto& name) { return name.param[0].substr(0, name.param[0].find('.')); });

TEST_F(MessageHandlers, AttachmentsAreClaimedOnceAndOnlyByTheirUploader) {
  // One upload per user, so that a single request can mix a claim that is allowed with one that is
  // not.
  const std::int64_t mine = upload(1, "a.txt");
  const std::int64_t theirs = upload(2, "b.txt");
  // A failing claim leaves nothing behind.
  EXPECT_EQ(error_of("message.send",
                     {{"channel_id", 1}, {"content", "x"}, {"attachment_ids", {mine, theirs}}}),
            (json{{"code", -32002},
                  {"message",
                   "attachment " + std::to_string(theirs) + " was uploaded by a different user"}}));
  // The send is all or nothing: one refused id keeps the message itself from being stored.
  EXPECT_EQ(stored_rows("messages"), 0);
  {
    // The block returns the lock before the queries that follow. Both uploads must still be
    // pending, since `mine` is claimed further down.
    auto conn = state_.db->lock();
    EXPECT_TRUE(store::attachments::find_pending(*conn, mine));
    EXPECT_TRUE(store::attachments::find_pending(*conn, theirs));
  }
  // Neither the search index nor the audit trail has a reader that counts them.
  EXPECT_EQ(rows("SELECT (SELECT COUNT(*) FROM messages_fts), (SELECT COUNT(*) FROM activity_log)"),
            json::parse("[[0,0]]"));

  // Blank content is accepted once an attachment comes with it, and is stored as an empty string,
  // not as three spaces.
  const json sent = send("   ", 1, {{"attachment_ids", {mine}}});
  EXPECT_EQ(sent["content"], "");
  ASSERT_EQ(sent["attachments"].size(), 1u);
  // Claiming links the upload to its new message, and get must then list it exactly as send did.
  EXPECT_EQ(sent["attachments"][0]["message_id"], sent["id"]);
  EXPECT_EQ(call("message.get", {{"id", sent["id"]}})["attachments"], sent["attachments"]);
  // A second claim fails as an invalid parameter (-32602), whereas another user's upload above
  // fails with -32002.
  EXPECT_EQ(
      error_of("message.send",
               {{"channel_id", 1}, {"content", "again"}, {"attachment_ids", {mine}}}),
      (json{{"code", -32602},
            {"data",
             {{"attachment_id", mine}, {"field", "attachment_ids"}, {"reason", "not_pending"}}},
            {"message", "attachment " + std::to_string(mine) +
                            " is not a pending upload (already claimed or missing)"}}));
}

// One root gets three replies, one of them deleted again, beside a message without replies that
// must not be listed as a thread.
TEST_F(MessageHandlers, Threads) {
  const int root = send("root")["id"];
  send("no replies");
  const int first = send("r1", 2, {{"thread_id", root}})["id"];
  send("r2", 3, {{"thread_id", root}});
  const int gone = send("r3", 3, {{"thread_id", root}})["id"];
  // Deleted by its own author. The reply count below is therefore 2, not 3.
  call("message.delete", {{"id", gone}}, 3);
  const json threads = call("thread.list", {{"channel_id", 1}});
  ASSERT_EQ(threads.size(), 1u);
  EXPECT_EQ(threads[0]["id"], root);
  EXPECT_EQ(threads[0]["reply_count"], 2);
  // Here a limit of 1 keeps the first reply, r1, where message.list would keep the newest.
  const json replies = call("thread.replies", {{"thread_id", root}, {"limit", 1}});
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0]["id"], first);
  EXPECT_EQ(replies[0]["attachments"], json::array());
  // A number sent as a string gets the same refusal as a missing one, which the reason
  // "missing_or_wrong_type" says outright.
  EXPECT_EQ(error_of("thread.list", {{"channel_id", "7"}}),
            (json{{"code", -32602},
                  {"data", {{"field", "channel_id"}, {"reason", "missing_or_wrong_type"}}},
                  {"message", "channel_id is required and must be an integer"}}));
  EXPECT_EQ(error_of("thread.replies", json::object())["message"],
            "thread_id is required and must be an integer");
}

// The list passes records in their stored form through as text and decodes the others; the
// answer must be the same either way.
TEST_F(MessageHandlers, ListAnswersEveryRecordAsDecodingItWould) {
  answers_follow_document_ = false;
  // Records in shapes the server never writes, and the attachments read to build the expected
  // answer, are the stored text itself: only SQL plants and reads them.
  const std::vector<std::string> stored{
      R"({"channel_id":1,"content":"stored form","deleted_at":null,"id":101})",
      R"( { "id" : 102 , "content" : "spaced, keys out of order" } )",
      R"({"aa":1,"id":103})",
      R"({"attachments":"overwritten","id":104})",
      R"({"content":"deleted","deleted_at":"2024-01-01 00:00:00","id":105})",
      R"({ "deleted_at" : "2024-01-01 00:00:00", "id" : 106 })",
      R"({"id":)",
      R"([107])",
      R"({"content":"\u00e9 é \ud83d\ude00","id":108,"nested":{"b":[1,2.5e3,true,null]}})",
      R"({"\u0069d":109,"x":1})",
      R"({"id":110.0})",
      R"({"id":-0})",
      R"({"id":111,"id":112})",
      R"({})",
      R"({"id":99999999999999999999999})",
      "{\"content\":\"bad \xff byte\",\"id\":113}",
  };
  {
    auto conn = state_.db->lock();
    // Row i gets id 101 + i and second 10 + i, so the sixteen rows run from :10 to :25 and sort as
    // text in insertion order. The row id often differs from the id inside the document: [107]
    // sits in row 108.
    for (std::size_t i = 0; i < stored.size(); ++i) {
      conn->prepare(
              "INSERT INTO messages (id, channel_id, user_id, created_at, data) "
              "VALUES (?1, 1, 1, ?2, ?3)")
          .bind(1, static_cast<std::int64_t>(101 + i))
          .bind(2, "2024-01-01 00:00:" + std::to_string(10 + i))
          .bind(3, stored[i])
          .run();
    }
  }
  // With a duplicate key the last value wins, so {"id":111,"id":112} decodes to 112 and gets
  // c.txt. Row 112 holds {"id":-0} and gets nothing: attachments follow the decoded id, not the
  // row id.
  exec(R"(INSERT INTO attachments (message_id, data) VALUES
          (101, '{"filename":"a.txt","id":1,"message_id":101}'),
          (102, '{"filename":"b.txt","id":2,"message_id":102}'),
          (112, '{"filename":"c.txt","id":3,"message_id":112}'))");

  // Builds the answer by plainly decoding every record, independently of the path the handler
  // takes.
  json expected = json::array();
  for (const auto& text : stored) {
    // With exceptions turned off, broken text gives a discarded value. That covers the cut-off
    // {"id": and the record with the ff byte.
    json record = json::parse(text, nullptr, false);
    // The order matters, because value() throws on anything but an object. Five of the sixteen
    // records are skipped: two broken, one array and two deleted. A deleted_at of null counts as
    // live.
    if (record.is_discarded() || !record.is_object() ||
        record.value("deleted_at", json()).is_string()) {
      continue;
    }
    json files = json::array();
    // A record without an id yields null here and so ends up with an empty list.
    const json id = record.value("id", json());
    for (const json& file : rows("SELECT data FROM attachments ORDER BY id")) {
      const json parsed = json::parse(file[0].get<std::string>());
      // nlohmann compares integers and floats by value, so the type is checked first. 110.0 and
      // the number too large for an integer are floats and can own no attachment.
      if (id.is_number_integer() && parsed["message_id"] == id) files.push_back(parsed);
    }
    // Replaces whatever the record stored under this key, such as the text "overwritten" in 104.
    record["attachments"] = files;
    expected.push_back(record);
  }
  // Well above the sixteen rows, so nothing is cut off by the limit.
  const json params{{"channel_id", 1}, {"limit", 100}};
  // Equality of json objects ignores the order in which keys were written, which is why the raw
  // text is examined next.
  EXPECT_EQ(call("message.list", params), expected);

  // As written, not only as decoded: every object's keys in order, "attachments" included.
  const HandlerResult listed = run("message.list", params);
  // The handler may answer with finished text or with a json value; get_if returns null for the
  // latter, and the value is then dumped.
  const auto* text = std::get_if<PreserializedText>(&listed.value);
  // ordered_json keeps keys as written. Plain json would sort them and hide a wrong order.
  const auto written =
      nlohmann::ordered_json::parse(text ? text->text : std::get<json>(listed.value).dump());
  ASSERT_EQ(written.size(), expected.size());
  for (const auto& record : written) {
    std::vector<std::string> keys;
    for (const auto& item : record.items()) keys.push_back(item.key());
    // Sorted is the order nlohmann::json itself dumps, so records passed through as text must look
    // like decoded ones.
    EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end())) << record.dump();
  }
}

TEST_F(MessageHandlers, PinsAndTheirCap) {
  const int id = send("pin me")["id"];
  // Pinned through the comment name by user 2 and listed through the message name: both names work
  // on the same pins.
  EXPECT_EQ(call("comment.pin", {{"id", id}}, 2), (json{{"id", id}, {"pinned", true}}));
  // Reads the message afresh at each call, so it shows the state after the latest change. The
  // message must exist, since the result is dereferenced unchecked.
  const auto stored = [&] { return *store::messages::find_message(*state_.db->lock(), id); };
  EXPECT_EQ(stored().pinned_by, store::Nullable<std::int64_t>(2));
  EXPECT_EQ(call("message.list_pinned", {{"channel_id", 1}}).size(), 1u);
  // User 9 is not in channel 1; being known to nobody there is reported before any pin is set.
  EXPECT_EQ(error_of("message.pin", {{"id", id}}, 9),
            (json{{"code", -32002}, {"message", "not a channel member"}}));
  EXPECT_EQ(error_of("message.pin", {{"id", 999}})["message"], "Message 999 not found");
  call("message.unpin", {{"id", id}});
  const auto unpinned = stored();
  // Unpinning leaves `pinned` behind as false but removes `pinned_by` entirely: it is absent, not
  // null, and has not slipped into `rest` either.
  EXPECT_EQ(unpinned.rest.value("pinned", json()), false);
  EXPECT_TRUE(unpinned.pinned_by.is_absent());
  EXPECT_FALSE(unpinned.rest.contains("pinned_by"));
  EXPECT_EQ(call("comment.list_pinned", {{"channel_id", 1}}), json::array());

  // 100 live pins fill the channel; a pinned one may be pinned again.
  std::int64_t pinned = 0;
  {
    // Planted through the store so that the cap is reached without two hundred calls. The block
    // releases the lock before the handlers run again.
    auto conn = state_.db->lock();
    for (int i = 0; i < 100; ++i) {
      store::Message record;
      record.channel_id = 1;
      record.user_id = 1;
      record.content = "p";
      record.rest["pinned"] = true;
      // Ends up as the id of the last planted pin, used below to pin a message a second time.
      pinned = *store::messages::create(*conn, record).id;
    }
  }
  answers_follow_document_ = false;
  // This message was unpinned above, so it would be pin number 101.
  EXPECT_EQ(error_of("message.pin", {{"id", id}}),
            (json{{"code", -32004},
                  {"message", "channel has reached the 100 pin cap — unpin something first"}}));
  // Pinning what is already pinned passes even at the cap, because the total stays at 100.
  EXPECT_EQ(call("message.pin", {{"id", pinned}})["pinned"], true);
  EXPECT_EQ(call("message.list_pinned", {{"channel_id", 1}}).size(), 100u);
}

// The query is matched as one run of words, so OR, NEAR, quotes and the star have no operator
// meaning.
TEST_F(MessageHandlers, SearchMatchesOnePhrase) {
  send("say \"hello\" OR goodbye");
  send("hello world");
  send("the cat NEAR the mat", 2);
  // Returns only the number of hits for the query as seen by that caller.
  const auto found = [&](const std::string& query, std::uint64_t caller) {
    return call("message.search", {{"query", query}}, caller).size();
  };
  EXPECT_EQ(found("hello", 1), 2u);
  // Only the first message has hello directly followed by OR. Read as an operator, the OR would
  // lack its right-hand side.
  EXPECT_EQ(found("\"hello\" OR", 1), 1u);
  EXPECT_EQ(found("OR goodbye", 1), 1u);
  EXPECT_EQ(found("NEAR", 1), 1u);
  // The star changes nothing: the same two messages match as for plain hello.
  EXPECT_EQ(found("hello*", 1), 2u);
  // An empty query is not an error; it just finds nothing.
  EXPECT_EQ(found("", 1), 0u);
  EXPECT_EQ(found("hello", 9), 0u) << "a caller in no channel finds nothing";
  // Without a caller the workspace alone narrows the search.
  EXPECT_EQ(call("comment.search", {{"query", "hello"}, {"workspace_id", 1}}, std::nullopt).size(),
            2u);
  EXPECT_EQ(call("message.search", {{"query", "hello"}, {"workspace_id", 2}}, std::nullopt).size(),
            0u);
  EXPECT_EQ(error_of("message.search", {{"query", 5}}, std::nullopt)["message"], "query required");
  // The index cannot take a NUL; it is the caller's mistake, on every form of the call.
  const json nul_refused{{"code", -32602},
                         {"data", {{"field", "query"}, {"reason", "invalid"}}},
                         {"message", "query must not contain NUL"}};
  // The lengths are passed explicitly because a std::string built from a bare literal would end at
  // the first NUL.
  for (const auto& query : {std::string("\0", 1), std::string("hello\0world", 11)}) {
    EXPECT_EQ(error_of("message.search", {{"query", query}}, std::nullopt), nul_refused);
    EXPECT_EQ(error_of("comment.search", {{"query", query}, {"workspace_id", 1}}), nul_refused);
  }
}

TEST_F(MessageHandlers, ReadCursorsAndUnreadCounts) {
  // Before anything is marked, the cursor answers with nulls instead of an error.
  EXPECT_EQ(call("read.get", {{"channel_id", 1}}, 2), (json{{"channel_id", 1},
                                                            {"last_read_at", nullptr},
                                                            {"last_read_msg", nullptr},
                                                            {"user_id", 2}}));
  std::vector<int> ids;
  // Of these four, one is deleted below and the extra reply is not counted, which leaves three
  // unread for Bob.
  for (int i = 0; i < 4; ++i) ids.push_back(send("m")["id"]);
  send("reply", 1, {{"thread_id", ids[0]}});
  call("message.delete", {{"id", ids[3]}});
  // Bob makes an empty channel and an archived one, then holds no right that could count.
  const auto manager = grant(2, "channel_manage");
  call("channel.create", {{"workspace_id", 1}, {"name", "empty"}}, 2);
  const int archived = call("channel.create", {{"workspace_id", 1}, {"name", "old"}}, 2)["id"];
  call("channel.archive", {{"id", archived}}, 2);
  revoke(manager);

  // Channel 1 has three unread top-level messages. The empty channel is still listed with 0, while
  // the archived one is missing from the answer.
  EXPECT_EQ(call("read.unread_counts", {{"workspace_id", 1}}, 2), (json{{"1", 3}, {"2", 0}}));
  // Started only after the setup, so that the first frame belongs to the first read.mark.
  const auto subscription = listen();
  const json mark = call("read.mark", {{"channel_id", 1}, {"last_read_msg", ids[1]}}, 2);
  EXPECT_EQ(mark["last_read_msg"], ids[1]);
  // With the cursor on ids[1], only ids[2] is still unread.
  EXPECT_EQ(call("read.unread_counts", {{"workspace_id", 1}}, 2)["1"], 1);
  // The cursor may move backwards, from ids[1] to ids[0]. The check after it reads Bob's cursor
  // without a caller, by naming user_id.
  call("read.mark", {{"channel_id", 1}, {"last_read_msg", ids[0]}}, 2);
  EXPECT_EQ(call("read.get", {{"channel_id", 1}, {"user_id", 2}}, std::nullopt)["last_read_msg"],
            ids[0]);
  // Marking without a message resets the cursor, and all three messages count as unread again.
  call("read.mark", {{"channel_id", 1}}, 2);
  EXPECT_EQ(call("read.unread_counts", {{"workspace_id", 1}}, 2)["1"], 3);

  // Bob cannot move another user's cursor.
  EXPECT_EQ(error_of("read.mark", {{"channel_id", 1}, {"user_id", 3}}, 2)["code"], -32002);
  EXPECT_EQ(error_of("read.unread_counts", {{"workspace_id", "1"}}, 2)["message"],
            "workspace_id is required and must be an integer");
  const auto announced = frames(*subscription);
  ASSERT_FALSE(announced.empty());
  // The first mark is announced to Bob alone, with the message he had read up to at that moment.
  EXPECT_EQ(
      json::parse(announced[0]),
      json::parse(
          R"({"recipients":[2],"event":{"type":"read.updated","user_id":2,"channel_id":1,"last_read_msg":)" +
          std::to_string(ids[1]) + "}}"));
}

// Alice (1) and Bob (2) each hold a private channel; the rights that made them are taken back.
class PrivateChannels : public MessageHandlers {
 protected:
  // Creates the channel and returns its id. The right is needed only for the creation; once it is
  // revoked, what the owner can still do there rests on belonging to the channel.
  std::uint64_t private_channel(std::uint64_t owner, const std::string& name) {
    const auto manager = grant(owner, "channel_manage");
    const std::uint64_t id = call(
        "channel.create", {{"workspace_id", 1}, {"name", name}, {"is_private", true}}, owner)["id"];
    revoke(manager);
    return id;
  }
};

TEST_F(PrivateChannels, RestrictedChannelReadsNeedMembership) {
  const auto secret = private_channel(1, "secret");
  const json message = call("message.send", {{"channel_id", secret}, {"content", "psst"}});
  // The reply and the pin below give the thread and pin reads something to return.
  call("message.send", {{"channel_id", secret}, {"content", "re"}, {"thread_id", message["id"]}});
  call("message.pin", {{"id", message["id"]}});

  const json denied{{"code", -32002}, {"message", "not a channel member"}};
  // message.get and thread.replies name only a message, so the handlers must work out the channel
  // from it before they can refuse.
  for (const auto& [method, params] : std::vector<std::pair<std::string, json>>{
           {"message.get", {{"id", message["id"]}}},
           {"comment.list", {{"channel_id", secret}}},
           {"thread.list", {{"channel_id", secret}}},
           {"thread.replies", {{"thread_id", message["id"]}}},
           {"message.list_pinned", {{"channel_id", secret}}}}) {
    EXPECT_EQ(error_of(method, params, 2), denied) << method;
    // The same calls succeed for Alice, where error_of gives null, so Bob's refusals cannot come
    // from bad parameters.
    EXPECT_EQ(error_of(method, params, 1), nullptr) << method;
  }
  // Search does not refuse Bob; it leaves out what he may not read.
  EXPECT_EQ(call("message.search", {{"query", "psst"}}, 2), json::array());
  // Posting is refused as a lacking permission, in different words from the reads.
  EXPECT_EQ(error_of("message.send", {{"channel_id", secret}, {"content", "hi"}}, 2)["message"],
            "caller '2' lacks permission for 'message.send'");
}

// A reply stays in its thread's channel: naming a message of another channel (one the sender
// cannot even read) is refused, and a foreign reply already stored neither counts nor breaks the
// thread for its readers.
TEST_F(PrivateChannels, ThreadsStayInTheirChannel) {
  const auto secret = private_channel(1, "secret");
  const auto hideout = private_channel(2, "hideout");
  const json root = call("message.send", {{"channel_id", secret}, {"content", "plan"}})["id"];
  const json own_reply =
      call("message.send", {{"channel_id", secret}, {"content", "yes"}, {"thread_id", root}})["id"];
  const json bob_root =
      call("message.send", {{"channel_id", hideout}, {"content", "mine"}}, 2)["id"];
  const json bob_reply =
      call("message.send", {{"channel_id", hideout}, {"content", "re"}, {"thread_id", bob_root}},
           2)["id"];
  // A top-level message in channel 1, which is neither of the two private channels.
  const json general_root = send("open", 3)["id"];

  const json refused{{"code", -32602},
                     {"data", {{"field", "thread_id"}, {"reason", "invalid"}}},
                     {"message", "thread_id must be a top-level message of this channel"}};
  // In turn: a root in a channel Bob cannot read, a root in another channel, a reply in his own
  // channel, and an id that does not exist. All four get the same answer, so it does not tell Bob
  // whether a message he cannot read exists.
  for (const json& thread : {root, general_root, bob_reply, json(999999)}) {
    EXPECT_EQ(error_of("message.send",
                       {{"channel_id", hideout}, {"content", "hi"}, {"thread_id", thread}}, 2),
              refused)
        << thread;
  }
  // The same call with a proper root succeeds, so the refusals above were due to thread_id alone.
  EXPECT_EQ(
      call("message.send", {{"channel_id", hideout}, {"content", "ok"}, {"thread_id", bob_root}},
           2)["thread_id"],
      bob_root);

  // A foreign reply from before the rule: Alice cannot read Bob's channel, yet her thread reads.
  {
    // Written through the store, because message.send would now refuse it: it sits in Bob's
    // channel but points at Alice's root.
    store::Message foreign;
    foreign.channel_id = hideout;
    foreign.thread_id = root.get<std::int64_t>();
    foreign.user_id = 2;
    foreign.content = "sneaky";
    foreign.created_at = "2030-01-01 00:00:00";
    store::messages::create(*state_.db->lock(), foreign);
  }
  const json replies = call("thread.replies", {{"thread_id", root}});
  // The foreign reply is left out quietly instead of making the whole call fail.
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0]["id"], own_reply);
  const json threads = call("thread.list", {{"channel_id", secret}});
  ASSERT_EQ(threads.size(), 1u);
  // The count follows the same rule as the list: Alice's own reply only.
  EXPECT_EQ(threads[0]["reply_count"], 1);
  // Having a reply stored under the thread does not let Bob read it.
  EXPECT_EQ(error_of("thread.replies", {{"thread_id", root}}, 2)["message"],
            "not a channel member");
}

}  // namespace
}  // namespace orvo
