// The event stream: envelopes on events.sock from presence and typing, as subscribers see them.

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "events_client.hpp"
#include "helpers.hpp"
#include "server_process.hpp"

namespace orvo::test {
namespace {

using nlohmann::json;
using ::testing::HasSubstr;

// Dev mode with the fixtures: users 1-4, all in workspace 1 and channel 1.
class Events : public ::testing::Test {
 protected:
  Events() : server_(dev_with_fixtures()) {}
  json call(const std::string& method, json params) {
    return server_.call(method, std::move(params));
  }
  // A subscriber that is known to be registered: the server accepts asynchronously, so probes
  // are published until one arrives; later probes are drained.
  std::unique_ptr<EventsClient> subscribe() {
    auto client = std::make_unique<EventsClient>(server_.events_socket().string());
    bool registered = false;
    for (int attempt = 0; attempt < 50 && !registered; ++attempt) {
      call("typing.relay", {{"caller_id", 900 + probes_++}, {"channel_id", 1}, {"kind", "stop"}});
      registered = client->next(100).has_value();
    }
    EXPECT_TRUE(registered);
    while (client->next(100)) {
    }
    return client;
  }
  void exec(const std::string& sql) {
    auto db = open_db(server_.database());
    db.exec(sql);
  }

  ServerProcess server_;
  int probes_ = 0;
};

TEST_F(Events, TypingReachesEverySubscriberByteExact) {
  auto first = subscribe();
  auto second = subscribe();
  while (first->next(100)) {  // the second subscriber's probes
  }
  EXPECT_EQ(
      call(
          "typing.relay",
          {{"caller_id", 2}, {"channel_id", 1}, {"kind", "start"}, {"user_name", "Bob"}})["result"],
      (json{{"ok", true}}));
  const std::string expected =
      R"({"recipients":[1,2,3,4],"event":{"type":"typing.start","channel_id":1,"user_id":2,"user_name":"Bob"}})";
  EXPECT_EQ(first->next(), expected);
  EXPECT_EQ(second->next(), expected);

  call("typing.relay", {{"caller_id", 7}, {"channel_id", 1}, {"kind", "stop"}, {"user_name", "x"}});
  EXPECT_EQ(
      first->next(),
      R"({"recipients":[1,2,3,4],"event":{"type":"typing.stop","channel_id":1,"user_id":7}})");

  // A subscriber that connects later never sees what came before.
  auto late = std::make_unique<EventsClient>(server_.events_socket().string());
  EXPECT_FALSE(late->next(200));
}

TEST_F(Events, TypingValidation) {
  EXPECT_EQ(call("typing.relay", {{"caller_id", 2}, {"channel_id", 1}, {"kind", "Start"}})["error"],
            (json{{"code", -32602},
                  {"data", {{"field", "kind"}, {"reason", "invalid"}}},
                  {"message", "invalid kind \"Start\"; expected 'start' or 'stop'"}}));
  EXPECT_EQ(call("typing.relay", {{"caller_id", 2}, {"kind", "start"}})["error"]["message"],
            "channel_id required");
  EXPECT_EQ(call("typing.relay", {{"channel_id", 1}, {"kind", "start"}})["error"]["code"], -32001);
  // Nobody listening, empty channel: still fine.
  EXPECT_EQ(call("typing.relay",
                 {{"caller_id", 2}, {"channel_id", 42}, {"kind", "start"}})["result"]["ok"],
            true);
}

// Every subscriber gets, and the event ring holds, a copy of the name: it is cut to a display
// name's 100 characters, never inside one.
TEST_F(Events, TypingNameIsCutToADisplayName) {
  auto subscriber = subscribe();
  const auto repeat = [](const std::string& unit, std::size_t times) {
    std::string text;
    text.reserve(unit.size() * times);
    for (std::size_t i = 0; i < times; ++i) text += unit;
    return text;
  };
  const std::string e_acute = "e\xcc\x81";                      // e + combining acute
  const std::string flag = "\xf0\x9f\x87\xab\xf0\x9f\x87\xb7";  // flag FR
  struct Case {
    std::string name;
    std::string delivered;
  };
  const std::vector<Case> cases{
      {std::string(2'000'000, 'a'), std::string(100, 'a')},
      {repeat(e_acute, 600'000), repeat(e_acute, 100)},
      {repeat(flag, 200'000), repeat(flag, 100)},
      {repeat("\xc3\xa9", 99) + flag + "tail", repeat("\xc3\xa9", 99) + flag},
      {repeat(flag, 100), repeat(flag, 100)},
      {"  Bob ", "  Bob "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.name.size()) + " bytes: " + c.name.substr(0, 12));
    ASSERT_EQ(call("typing.relay", {{"caller_id", 2},
                                    {"channel_id", 1},
                                    {"kind", "start"},
                                    {"user_name", c.name}})["result"],
              (json{{"ok", true}}));
    const auto envelope = subscriber->next();
    ASSERT_TRUE(envelope);
    EXPECT_LT(envelope->size(), 1000u);
    const json event = json::parse(*envelope)["event"];
    EXPECT_EQ(event, (json{{"type", "typing.start"},
                           {"channel_id", 1},
                           {"user_id", 2},
                           {"user_name", c.delivered}}));
  }
}

TEST_F(Events, PresenceWritesAreStoredAndAnnounced) {
  auto events = subscribe();
  const json marked =
      call("presence.mark_connection", {{"caller_id", 1}, {"online", true}})["result"];
  EXPECT_EQ(marked["status"], "online");
  const std::string last_seen = marked["last_seen"];
  EXPECT_EQ(
      events->next(),
      R"({"recipients":[1,2,3,4],"event":{"type":"presence.update","user_id":1,"status":"online","last_seen":")" +
          last_seen + R"(","status_text":""}})");

  const std::string hundred(100, 'x');
  std::string hundred_wide;
  for (int i = 0; i < 100; ++i) hundred_wide += "\xc3\xa9";
  EXPECT_EQ(call("presence.set_status_text",
                 {{"caller_id", 1}, {"status_text", hundred_wide}})["result"]["status_text"],
            hundred_wide);
  const json announced = json::parse(*events->next());
  EXPECT_EQ(announced["event"]["status"], "online");
  EXPECT_EQ(announced["event"]["status_text"], hundred_wide);
  EXPECT_EQ(call("presence.set_status_text",
                 {{"caller_id", 1}, {"status_text", hundred_wide + "e"}})["error"],
            (json{{"code", -32602},
                  {"data", {{"field", "status_text"}, {"reason", "too_long"}}},
                  {"message", "status_text too long (max 100 chars)"}}));

  EXPECT_EQ(
      call("presence.mark_connection", {{"caller_id", 1}, {"online", "true"}})["error"]["message"],
      "online: bool required");
  EXPECT_EQ(call("presence.mark_connection",
                 {{"caller_id", 1}, {"user_id", 2}, {"online", true}})["error"]["message"],
            "user_id (2) does not match authenticated identity (1)");
  EXPECT_EQ(
      call("presence.mark_connection", {{"user_id", 77}, {"online", true}})["error"]["message"],
      "User 77 not found");

  const json cleared = call("presence.update", {{"caller_id", 1}, {"status", "busy"}})["result"];
  EXPECT_EQ(cleared["status_text"], "");
  EXPECT_TRUE(server_.wait_for_log(
      "presence.update is deprecated; use presence.set_status_text (status field ignored)"));
  EXPECT_EQ(json::parse(*events->next())["event"]["status_text"], "");
  EXPECT_FALSE(events->next(200)) << "no event from the failed calls";
}

TEST_F(Events, ViewingTicketSetAndCleared) {
  auto events = subscribe();
  EXPECT_EQ(call("presence.set_viewing_ticket", {{"caller_id", 3}, {"ticket_id", 1}})["result"],
            (json{{"ticket_id", 1}, {"user_id", 3}}));
  EXPECT_EQ(
      events->next(),
      R"({"recipients":[1,2,3,4],"event":{"type":"presence.viewing_channel","user_id":3,"channel_id":1}})");
  EXPECT_EQ(call("presence.set_viewing_ticket",
                 {{"caller_id", 3}, {"ticket_id", nullptr}})["result"]["ticket_id"],
            nullptr);
  EXPECT_EQ(
      events->next(),
      R"({"recipients":[1,2,3,4],"event":{"type":"presence.viewing_channel","user_id":3,"channel_id":null}})");
  auto db = open_db(server_.database());
  EXPECT_EQ(
      query_rows(db, "SELECT json_type(data, '$.viewing_channel_id') FROM users WHERE id = 3"),
      json::parse(R"([["null"]])"));
  EXPECT_EQ(
      call("presence.set_viewing_ticket", {{"caller_id", 3}, {"ticket_id", 9}})["error"]["message"],
      "Ticket 9 not found");
}

TEST_F(Events, UserInNoWorkspaceIsNotAnnounced) {
  auto events = subscribe();
  const json user = call("user.create", {{"name", "Loner"}})["result"];
  EXPECT_EQ(call("presence.mark_connection",
                 {{"caller_id", user["id"]}, {"online", true}})["result"]["status"],
            "online");
  call("typing.relay", {{"caller_id", 2}, {"channel_id", 1}, {"kind", "stop"}});
  EXPECT_THAT(*events->next(), HasSubstr("typing.stop")) << "the presence change published nothing";
}

TEST_F(Events, PresenceListReportsStaleUsersOffline) {
  exec(
      "UPDATE users SET data = json_set(data, '$.status', 'online', '$.last_seen', "
      "strftime('%Y-%m-%d %H:%M:%S', 'now', '-301 seconds')) WHERE id = 1;"
      "UPDATE users SET data = json_set(data, '$.status', 'online', '$.last_seen', "
      "strftime('%Y-%m-%d %H:%M:%S', 'now', '-299 seconds')) WHERE id = 2;"
      "UPDATE users SET data = json_set(data, '$.status', 'online') WHERE id = 3;"
      "UPDATE users SET data = json_set(data, '$.status', 'online', '$.last_seen', 'soon') WHERE "
      "id = 4;");
  const json listed = call("presence.list", {{"workspace_id", 1}})["result"];
  ASSERT_EQ(listed.size(), 4u);
  std::vector<std::string> statuses;
  for (const auto& entry : listed) statuses.push_back(entry["status"]);
  EXPECT_EQ(statuses, (std::vector<std::string>{"offline", "online", "offline", "online"}));
  EXPECT_EQ(listed[2]["last_seen"], nullptr);
  EXPECT_EQ(listed[0]["name"], "Alice");
  EXPECT_EQ(call("presence.list", {{"workspace_id", 9}})["result"], json::array());
  EXPECT_EQ(call("presence.list", json::object())["result"].size(), 4u);
}

TEST_F(Events, LaggingSubscriberSkipsAheadWithFramingIntact) {
  auto slow = subscribe();
  // Typing is limited per user: spread the flood over many callers.
  auto client = server_.client();
  const std::string padding(400, 'p');
  int sent = 0;
  for (int caller = 1000; caller < 1060; ++caller) {
    for (int i = 0; i < 60; ++i, ++sent) {
      const json request{
          {"jsonrpc", "2.0"},
          {"id", 1},
          {"method", "typing.relay"},
          {"params",
           {{"caller_id", caller}, {"channel_id", 1}, {"kind", "start"}, {"user_name", padding}}}};
      ASSERT_EQ(client.post_rpc(request.dump()).json()["result"]["ok"], true);
    }
  }
  // The subscriber reads again: what it missed is skipped, and every frame is whole.
  int received = 0;
  while (auto envelope = slow->next(500)) {
    const json parsed = json::parse(*envelope);
    EXPECT_EQ(parsed["event"]["type"], "typing.start");
    ++received;
  }
  EXPECT_GT(received, 0);
  ASSERT_TRUE(server_.wait_for_log("events.sock subscriber lagged"));
  EXPECT_LT(received, sent);
  const auto lines = log_lines(server_.stdout_text(), {"events.sock subscriber lagged"});
  ASSERT_FALSE(lines.empty());
  EXPECT_THAT(lines[0], HasSubstr("dropped="));
}

TEST_F(Events, ClosedSubscriberIsDroppedQuietly) {
  auto gone = subscribe();
  auto staying = subscribe();
  gone->close();
  for (int i = 0; i < 3; ++i)
    call("typing.relay", {{"caller_id", 5}, {"channel_id", 1}, {"kind", "stop"}});
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(staying->next());
  EXPECT_THAT(server_.stdout_text(), ::testing::Not(HasSubstr("ERROR")));
}

}  // namespace
}  // namespace orvo::test
