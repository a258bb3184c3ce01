// A deleted channel takes its conversation with it: messages, threads, pins, memberships, read
// cursors and attached files answer as if they had never existed, though their rows stay.

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "unit/handler_fixture.hpp"

namespace orvo {
namespace {

using nlohmann::json;

// Ids no row has ever had; their answers are what a deleted channel's content must give.
constexpr std::uint64_t kNeverChannel = 777777;
constexpr std::uint64_t kNeverMessage = 888888;

constexpr std::uint64_t kAlice = 1, kBob = 2, kCarol = 3, kDave = 4;

// `text` with every `from` spelled as `to`.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// Alice and Bob hold a private channel with a pinned message that has a reply and a file; Bob has
// read it. Carol was never inside; Dave manages the workspace's channels and deletes it. Alice's
// right to make the channel is taken back once it is made.
class DeletedChannel : public test::HandlerTest {
 protected:
  void SetUp() override {
    HandlerTest::SetUp();
    const auto maker = grant(kAlice, "channel_manage");
    channel_ = call("channel.create",
                    {{"workspace_id", 1}, {"name", "secret"}, {"is_private", true}})["id"];
    call("channel.member.add", {{"channel_id", channel_}, {"user_id", kBob}});
    revoke(maker);
    attachment_ = call("attachment.upload", {{"filename", "plan.txt"}, {"data", "cGxhbg=="}})["id"];
    message_ = call("message.send", {{"channel_id", channel_},
                                     {"content", "psst plan"},
                                     {"attachment_ids", {attachment_}}})["id"];
    call("message.send",
         {{"channel_id", channel_}, {"content", "psst reply"}, {"thread_id", message_}});
    call("message.pin", {{"id", message_}});
    call("read.mark", {{"channel_id", channel_}, {"last_read_msg", message_}}, kBob);
    grant(kDave, "channel_manage", {1});
  }
  void delete_channel() {
    ASSERT_EQ(call("channel.delete", {{"id", channel_}}, kDave), (json{{"deleted", true}}));
  }
  // The whole answer of a call, less what differs between two identical calls (trace ids).
  json answer_of(std::uint64_t who, const std::string& method, const json& params) {
    json error = error_of(method, params, who);
    if (error.is_null()) return {{"result", call(method, params, who)}};
    error.erase("data");
    return {{"error", error}};
  }
  // The rows a deletion must leave in place.
  json conversation_rows() {
    json all;
    for (const char* table : {"messages", "channel_members", "read_cursors", "attachments"}) {
      all[table] = rows(std::string("SELECT * FROM ") + table + " ORDER BY rowid");
    }
    return all;
  }

  std::uint64_t channel_ = 0;
  std::uint64_t message_ = 0;
  std::uint64_t attachment_ = 0;
};

TEST_F(DeletedChannel, EveryPathByChannelOrMessageAnswersAsForAnUnknownId) {
  ASSERT_EQ(call("message.list", {{"channel_id", channel_}}).size(), 1u);
  delete_channel();
  const json before = conversation_rows();

  // Each case names its ids through `c` (channel) and `m` (message).
  using Params = json (*)(std::uint64_t c, std::uint64_t m);
  const std::vector<std::pair<std::string, Params>> cases{
      {"channel.get",
       [](auto c, auto) {
         return json{{"id", c}};
       }},
      {"channel.member.list",
       [](auto c, auto) {
         return json{{"channel_id", c}};
       }},
      {"message.get",
       [](auto, auto m) {
         return json{{"id", m}};
       }},
      {"message.list",
       [](auto c, auto) {
         return json{{"channel_id", c}};
       }},
      {"comment.list",
       [](auto c, auto) {
         return json{{"channel_id", c}, {"limit", -1}};
       }},
      {"thread.list",
       [](auto c, auto) {
         return json{{"channel_id", c}};
       }},
      {"thread.replies",
       [](auto, auto m) {
         return json{{"thread_id", m}};
       }},
      {"message.list_pinned",
       [](auto c, auto) {
         return json{{"channel_id", c}};
       }},
      {"read.get",
       [](auto c, auto) {
         return json{{"channel_id", c}};
       }},
      {"message.send",
       [](auto c, auto) {
         return json{{"channel_id", c}, {"content", "hi"}};
       }},
      {"message.send",
       [](auto, auto m) {
         return json{{"channel_id", 1}, {"content", "hi"}, {"thread_id", m}};
       }},
      {"message.update",
       [](auto, auto m) {
         return json{{"id", m}, {"content", "edited"}};
       }},
      {"message.delete",
       [](auto, auto m) {
         return json{{"id", m}};
       }},
      {"message.pin",
       [](auto, auto m) {
         return json{{"id", m}};
       }},
      {"comment.unpin",
       [](auto, auto m) {
         return json{{"id", m}};
       }},
      {"channel.update",
       [](auto c, auto) {
         return json{{"id", c}, {"name", "back"}};
       }},
      {"channel.archive",
       [](auto c, auto) {
         return json{{"id", c}};
       }},
      {"channel.delete",
       [](auto c, auto) {
         return json{{"id", c}};
       }},
      {"channel.member.add",
       [](auto c, auto) {
         return json{{"channel_id", c}, {"user_id", 3}};
       }},
      {"channel.member.remove",
       [](auto c, auto) {
         return json{{"channel_id", c}, {"user_id", 1}};
       }},
      {"channel.member.remove",
       [](auto c, auto) {
         return json{{"channel_id", c}, {"user_id", 2}};
       }},
  };
  for (const auto who : {kAlice, kBob, kCarol, kDave}) {
    for (const auto& [method, params] : cases) {
      const json unknown = answer_of(who, method, params(kNeverChannel, kNeverMessage));
      const json expected = json::parse(replaced(
          replaced(unknown.dump(), std::to_string(kNeverChannel), std::to_string(channel_)),
          std::to_string(kNeverMessage), std::to_string(message_)));
      EXPECT_EQ(answer_of(who, method, params(channel_, message_)), expected)
          << who << " " << method << " " << params(channel_, message_);
    }
  }
  EXPECT_EQ(conversation_rows(), before) << "the rows stay in the file";
}

TEST_F(DeletedChannel, ItsFilesAreRefusedAsToAnOutsider) {
  const json get{{"id", attachment_}};
  ASSERT_EQ(call("attachment.get", get)["filename"], "plan.txt");
  const json outsider = answer_of(kCarol, "attachment.get", get);
  ASSERT_EQ(outsider["error"]["code"], -32002);

  delete_channel();
  for (const auto who : {kAlice, kBob, kCarol, kDave}) {
    EXPECT_EQ(answer_of(who, "attachment.get", get), outsider) << who;
    EXPECT_EQ(answer_of(who, "attachment.delete", get), outsider) << who;
  }
  EXPECT_EQ(conversation_rows()["attachments"].size(), 1u);
}

TEST_F(DeletedChannel, NothingIsPublishedToItsFormerMembers) {
  delete_channel();
  const auto subscription = listen();
  call("typing.relay", {{"channel_id", channel_}, {"kind", "start"}});
  call("typing.relay", {{"channel_id", 1}, {"kind", "stop"}});
  const auto published = frames(*subscription);
  ASSERT_FALSE(published.empty());
  EXPECT_EQ(json::parse(published[0])["event"]["channel_id"], 1) << published[0];
}

// Each of search's four statements (with or without a caller, with or without a workspace) and
// the unread counts leave out a deleted channel's messages.
using DeletedChannelSearch = test::HandlerTest;

TEST_F(DeletedChannelSearch, SearchAndUnreadCountsLeaveItsMessagesOut) {
  const auto manager = grant(kAlice, "channel_manage");
  const std::uint64_t gone = call("channel.create", {{"workspace_id", 1}, {"name", "gone"}})["id"];
  revoke(manager);
  call("message.send", {{"channel_id", gone}, {"content", "walrus"}});
  call("message.send", {{"channel_id", 1}, {"content", "walrus"}});
  // Bob is no member of the channel: the right lets him post there.
  grant(kBob, "workspace_admin");
  call("message.send", {{"channel_id", gone}, {"content", "unread"}}, kBob);

  const std::vector<std::pair<std::optional<std::uint64_t>, json>> searches{
      {kAlice, {{"query", "walrus"}, {"workspace_id", 1}}},
      {kAlice, {{"query", "walrus"}}},
      {std::nullopt, {{"query", "walrus"}, {"workspace_id", 1}}},
      {std::nullopt, {{"query", "walrus"}}},
  };
  for (const auto& [caller, params] : searches) {
    ASSERT_EQ(call("message.search", params, caller).size(), 2u) << params;
  }
  const json unread{{"workspace_id", 1}};
  ASSERT_TRUE(call("read.unread_counts", unread).contains(std::to_string(gone)));

  const auto deleter = grant(kAlice, "channel_manage");
  call("channel.delete", {{"id", gone}});
  revoke(deleter);
  for (const auto& [caller, params] : searches) {
    const json found = call("message.search", params, caller);
    ASSERT_EQ(found.size(), 1u) << params;
    EXPECT_EQ(found[0]["channel_id"], 1) << params;
  }
  EXPECT_FALSE(call("read.unread_counts", unread).contains(std::to_string(gone)));
}

}  // namespace
}  // namespace orvo
