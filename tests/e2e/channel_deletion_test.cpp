// A deleted channel takes its conversation with it: messages, threads, pins, memberships, read
// cursors and attached files answer as if they had never existed, though their rows stay.

#include <gtest/gtest.h>

#include "events_client.hpp"
#include "helpers.hpp"
#include "server_process.hpp"

namespace orvo::test {
namespace {

using nlohmann::json;

// Ids no row has ever had; their answers are what a deleted channel's content must give.
constexpr std::uint64_t kNeverChannel = 777777;
constexpr std::uint64_t kNeverMessage = 888888;

// The whole answer of a call, less what differs between two identical calls (trace ids).
json answer_of(json response) {
  if (response.contains("error")) {
    response["error"].erase("data");
    return {{"error", response["error"]}};
  }
  return {{"result", response["result"]}};
}

// `text` with every `from` spelled as `to`.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// Proxy mode over a file written by a development start: Alice (1) and Bob (2) hold a private
// channel with a pinned message that has a reply and a file; Bob has read it. Carol (3) was never
// inside; Dave (4) manages the workspace's channels and deletes it.
class DeletedChannel : public ::testing::Test {
 protected:
  void SetUp() override {
    {
      ServerProcess first(dev_with_fixtures(), &dir_);
      const auto dev = [&](const std::string& method, json params) {
        params["caller_id"] = 1;
        return result(first.call(method, params));
      };
      channel_ = dev("channel.create",
                     {{"workspace_id", 1}, {"name", "secret"}, {"is_private", true}})["id"];
      dev("channel.member.add", {{"channel_id", channel_}, {"user_id", 2}});
      attachment_ =
          dev("attachment.upload", {{"filename", "plan.txt"}, {"data", "cGxhbg=="}})["id"];
      message_ = dev("message.send", {{"channel_id", channel_},
                                      {"content", "psst plan"},
                                      {"attachment_ids", {attachment_}}})["id"];
      dev("message.send",
          {{"channel_id", channel_}, {"content", "psst reply"}, {"thread_id", message_}});
      dev("message.pin", {{"id", message_}});
      first.call("read.mark",
                 {{"channel_id", channel_}, {"last_read_msg", message_}, {"caller_id", 2}});
    }
    server_ = std::make_unique<ServerProcess>(proxy_mode(), &dir_);
    grant_right(*server_, 50, 4, "channel_manage", "[1]");
  }
  void delete_channel() {
    ASSERT_EQ(result(call("dave", "channel.delete", {{"id", channel_}})),
              (json{{"deleted", true}}));
  }
  json call(const std::string& who, const std::string& method, const json& params) {
    return server_->call(method, params, {{"X-Orvo-User", who + "@orvo.test"}});
  }
  int download(const std::string& who) {
    auto http = server_->client();
    return http
        .request("GET", "/api/attachment/" + std::to_string(attachment_),
                 {{"X-Orvo-User", who + "@orvo.test"}})
        .status;
  }
  // The rows a deletion must leave in place.
  json conversation_rows() {
    auto db = open_db(server_->database());
    json rows;
    for (const char* table : {"messages", "channel_members", "read_cursors", "attachments"}) {
      rows[table] = query_rows(db, std::string("SELECT * FROM ") + table + " ORDER BY rowid");
    }
    return rows;
  }

  TempDir dir_;
  std::unique_ptr<ServerProcess> server_;
  std::uint64_t channel_ = 0;
  std::uint64_t message_ = 0;
  std::uint64_t attachment_ = 0;
};

TEST_F(DeletedChannel, EveryPathByChannelOrMessageAnswersAsForAnUnknownId) {
  ASSERT_EQ(result(call("alice", "message.list", {{"channel_id", channel_}})).size(), 1u);
  delete_channel();
  const json rows = conversation_rows();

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
  for (const std::string who : {"alice", "bob", "carol", "dave"}) {
    for (const auto& [method, params] : cases) {
      const json unknown = answer_of(call(who, method, params(kNeverChannel, kNeverMessage)));
      const json expected = json::parse(replaced(
          replaced(unknown.dump(), std::to_string(kNeverChannel), std::to_string(channel_)),
          std::to_string(kNeverMessage), std::to_string(message_)));
      EXPECT_EQ(answer_of(call(who, method, params(channel_, message_))), expected)
          << who << " " << method << " " << params(channel_, message_);
    }
  }
  EXPECT_EQ(conversation_rows(), rows) << "the rows stay in the file";
}

TEST_F(DeletedChannel, ItsFilesAreRefusedAsToAnOutsider) {
  const json get{{"id", attachment_}};
  ASSERT_EQ(result(call("alice", "attachment.get", get))["filename"], "plan.txt");
  ASSERT_EQ(download("alice"), 200);
  const json outsider = answer_of(call("carol", "attachment.get", get));
  ASSERT_EQ(outsider["error"]["code"], -32002);
  ASSERT_EQ(download("carol"), 403);

  delete_channel();
  for (const std::string who : {"alice", "bob", "carol", "dave"}) {
    EXPECT_EQ(answer_of(call(who, "attachment.get", get)), outsider) << who;
    EXPECT_EQ(answer_of(call(who, "attachment.delete", get)), outsider) << who;
    EXPECT_EQ(download(who), 403) << who;
  }
  EXPECT_EQ(conversation_rows()["attachments"].size(), 1u);
}

TEST_F(DeletedChannel, NothingIsPublishedToItsFormerMembers) {
  delete_channel();
  EventsClient events(server_->events_socket().string());
  result(call("alice", "typing.relay", {{"channel_id", channel_}, {"kind", "start"}}));
  result(call("alice", "typing.relay", {{"channel_id", 1}, {"kind", "stop"}}));
  const auto first = events.next();
  ASSERT_TRUE(first);
  EXPECT_EQ(json::parse(*first)["event"]["channel_id"], 1) << *first;
}

// Development mode, where a call may come without a caller: each of search's four statements
// and the unread counts leave out a deleted channel's messages.
TEST(DeletedChannelSearch, SearchAndUnreadCountsLeaveItsMessagesOut) {
  ServerProcess server(dev_with_fixtures());
  const auto dev = [&](const std::string& method, json params) {
    return result(server.call(method, std::move(params)));
  };
  const std::uint64_t gone =
      dev("channel.create", {{"workspace_id", 1}, {"name", "gone"}, {"caller_id", 1}})["id"];
  dev("message.send", {{"channel_id", gone}, {"content", "walrus"}, {"caller_id", 1}});
  dev("message.send", {{"channel_id", 1}, {"content", "walrus"}, {"caller_id", 1}});
  dev("message.send", {{"channel_id", gone}, {"content", "unread"}, {"caller_id", 2}});

  const std::vector<json> searches{
      {{"query", "walrus"}, {"caller_id", 1}, {"workspace_id", 1}},
      {{"query", "walrus"}, {"caller_id", 1}},
      {{"query", "walrus"}, {"workspace_id", 1}},
      {{"query", "walrus"}},
  };
  for (const auto& params : searches) ASSERT_EQ(dev("message.search", params).size(), 2u) << params;
  const json unread{{"workspace_id", 1}, {"caller_id", 1}};
  ASSERT_TRUE(dev("read.unread_counts", unread).contains(std::to_string(gone)));

  dev("channel.delete", {{"id", gone}, {"caller_id", 1}});
  for (const auto& params : searches) {
    const json found = dev("message.search", params);
    ASSERT_EQ(found.size(), 1u) << params;
    EXPECT_EQ(found[0]["channel_id"], 1) << params;
  }
  EXPECT_FALSE(dev("read.unread_counts", unread).contains(std::to_string(gone)));
}

}  // namespace
}  // namespace orvo::test
