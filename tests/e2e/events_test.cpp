// The event stream: envelopes on events.sock as subscribers see them, and the log of a
// deprecated presence call. (What the handlers announce is tested in process.)

#include <chrono>
#include <string>
#include <thread>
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
  std::unique_ptr<EventsClient> subscribe() { return subscribe_events(server_); }
  void publish() { call("typing.relay", {{"caller_id", 5}, {"channel_id", 1}, {"kind", "stop"}}); }
  // Whether /metrics comes to count `expected` subscribers within 10 s.
  bool counted_subscribers_become(int expected) {
    const std::string line = "\norvo_events_subscribers " + std::to_string(expected) + "\n";
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (server_.client().request("GET", "/metrics").body.find(line) == std::string::npos) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
  }
  ServerProcess server_;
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

// The status field is ignored now; the log tells the operator which clients still send it.
TEST_F(Events, DeprecatedPresenceUpdateIsLogged) {
  EXPECT_EQ(
      call("presence.update", {{"caller_id", 1}, {"status", "busy"}})["result"]["status_text"], "");
  EXPECT_TRUE(server_.wait_for_log(
      "presence.update is deprecated; use presence.set_status_text (status field ignored)"));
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

// Nothing is published after the close: the server notices the hang-up itself.
TEST_F(Events, AClosedSubscriberStopsBeingCountedAtOnce) {
  auto gone = subscribe();
  auto staying = subscribe();
  ASSERT_TRUE(counted_subscribers_become(2));
  gone->close();
  EXPECT_TRUE(counted_subscribers_become(1));
  publish();
  EXPECT_TRUE(staying->next());
  EXPECT_THAT(server_.stdout_text(), ::testing::Not(HasSubstr("ERROR")));
}

// Reading nothing from subscribers, the server lets one that writes, or that shuts down its
// sending side, go on receiving.
TEST_F(Events, ASubscriberThatWritesOrStopsSendingKeepsReceiving) {
  auto writing = subscribe();
  auto half_closed = subscribe();
  writing->send(std::string(100'000, 'w'));
  half_closed->shut_down_sending();
  for (int i = 0; i < 3; ++i) {
    publish();
    EXPECT_TRUE(writing->next());
    EXPECT_TRUE(half_closed->next());
  }
  EXPECT_TRUE(counted_subscribers_become(2));
  // Closed after all, it is let go: at once, or on the next frame written to it.
  half_closed->close();
  writing->close();
  publish();
  EXPECT_TRUE(counted_subscribers_become(0));
}

}  // namespace
}  // namespace orvo::test
