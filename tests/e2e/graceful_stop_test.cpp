// Stopping on SIGTERM or SIGINT: what was acknowledged stays, the calls under way are answered
// and announced, new requests are refused, the files that announce a running server go, and a
// second signal ends it at once.

#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "db/db.hpp"
#include "events_client.hpp"
#include "helpers.hpp"
#include "proxy_process.hpp"
#include "server_process.hpp"
#include "tables/messages.hpp"
#include "tables/row_counts.hpp"

namespace orvo::test {
namespace {

using nlohmann::json;
using ::testing::AllOf;
using ::testing::Ge;
using ::testing::HasSubstr;
using ::testing::Le;

const std::vector<std::string> kStages{
    "Stopping: listeners closed signal=", "Stopping: calls finished calls=",
    "Stopping: events subscribers closed subscribers=", "Stopping: database checkpointed",
    "Stopped"};

std::string send_request(int caller, const std::string& content) {
  return json{{"jsonrpc", "2.0"},
              {"id", 1},
              {"method", "message.send"},
              {"params", {{"caller_id", caller}, {"channel_id", 1}, {"content", content}}}}
      .dump();
}

// The positions of the stage lines in the log, in the order of kStages; -1 for a missing one.
std::vector<long> stage_positions(const std::string& log) {
  std::vector<long> positions;
  for (const auto& stage : kStages) {
    const auto at = log.find(stage);
    positions.push_back(at == std::string::npos ? -1 : static_cast<long>(at));
  }
  return positions;
}

void expect_announcements_gone(const ServerProcess& server) {
  for (const char* name : {"rpc.sock", "events.sock", "tcp.addr"}) {
    EXPECT_FALSE(std::filesystem::exists(server.socket_dir() / name)) << name;
  }
}

// With a TCP listener too, so that tcp.addr exists.
ServerOptions with_tcp(ServerOptions options) {
  options.args.insert(options.args.end(), {"--ostrale-bind", "[::1]:0"});
  return options;
}

// The ids of the messages announced on `events` until the server closes it.
std::set<std::int64_t> announced_messages(EventsClient& events) {
  std::set<std::int64_t> ids;
  try {
    while (const auto envelope = events.next(15000)) {
      const json event = json::parse(*envelope)["event"];
      if (event["type"] == "message.created")
        ids.insert(event["message"]["id"].get<std::int64_t>());
    }
    ADD_FAILURE() << "the events socket stayed open";
  } catch (const std::runtime_error&) {  // closed by the server
  }
  return ids;
}

TEST(GracefulStop, SigtermUnderSendLoadKeepsAndAnnouncesEveryAcknowledgedSend) {
  ServerProcess server(with_tcp(dev_with_fixtures()));
  wait_tcp_addr(server);
  auto events = subscribe_events(server);
  std::set<std::int64_t> announced;
  std::thread subscriber([&] { announced = announced_messages(*events); });

  // Each sender keeps one connection until the server asks it to close; an answer that never
  // came is not an acknowledgement. Senders share the four users' send budgets (60 a minute).
  std::mutex mutex;
  std::map<std::int64_t, std::string> acknowledged;  // message id -> content
  std::atomic<int> sent{0};
  std::vector<std::thread> senders;
  for (int sender = 0; sender < 6; ++sender) {
    senders.emplace_back([&, sender] {
      auto http = server.client();
      for (int i = 0;; ++i) {
        const std::string content = "load " + std::to_string(sender) + "/" + std::to_string(i);
        HttpResponse response;
        try {
          response = http.post_rpc(send_request(1 + sender % 4, content));
        } catch (const std::exception&) {
          return;
        }
        if (response.status == 200 && response.json().contains("result")) {
          const std::lock_guard lock(mutex);
          acknowledged.emplace(response.json()["result"]["id"].get<std::int64_t>(), content);
        }
        ++sent;
        if (response.header("connection") == "close") return;
      }
    });
  }
  while (sent < 60) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_EQ(::kill(server.pid(), SIGTERM), 0);
  for (auto& sender : senders) sender.join();
  subscriber.join();

  EXPECT_EQ(server.wait_exit(), 0) << server.stderr_text();
  expect_announcements_gone(server);
  const std::string log = server.stdout_text();
  const auto positions = stage_positions(log);
  for (std::size_t i = 0; i < kStages.size(); ++i) {
    EXPECT_GE(positions[i], 0) << kStages[i] << "\n" << log;
    if (i > 0) {
      EXPECT_GT(positions[i], positions[i - 1]) << kStages[i];
    }
  }
  EXPECT_THAT(log, HasSubstr("signal=SIGTERM"));

  // Everything is in the main file: the log was emptied into it.
  const auto wal = std::filesystem::path(server.database().string() + "-wal");
  EXPECT_TRUE(!std::filesystem::exists(wal) || std::filesystem::file_size(wal) == 0);
  // Every call the server took was answered, so the file holds exactly the acknowledged sends,
  // and the subscriber was closed only after each of them had been announced to it.
  EXPECT_FALSE(acknowledged.empty());
  {
    // The fixtures hold no messages, so every message in the file is one of the sends.
    auto conn = db::open_reader(server.database());
    const auto counts = store::row_counts::main_tables(*conn);
    const auto messages = std::find_if(counts.begin(), counts.end(), [](const auto& counted) {
      return counted.table == "messages";
    });
    ASSERT_NE(messages, counts.end());
    EXPECT_EQ(messages->rows, static_cast<std::int64_t>(acknowledged.size()));
    for (const auto& [id, content] : acknowledged) {
      const auto stored = store::messages::find_message(*conn, id);
      ASSERT_TRUE(stored) << id;
      EXPECT_EQ(stored->content, content);
      EXPECT_THAT(stored->user_id.value_or(0), AllOf(Ge(1), Le(4)));
    }
  }
  std::set<std::int64_t> acknowledged_ids;
  for (const auto& [id, content] : acknowledged) acknowledged_ids.insert(id);
  EXPECT_EQ(announced, acknowledged_ids);
}

// A first visit in proxy mode while the proxy stays silent: the server waits 3 seconds for it,
// so the call is under way long enough to look at the stop from outside.
class StopWithCallUnderWay : public ::testing::Test {
 protected:
  StopWithCallUnderWay()
      : proxy_(dir_, ProxyOptions{default_proxy_users(), {"--stall"}}),
        server_(with_tcp(proxy_mode()), &dir_) {}

  // Opens a keep-alive connection, starts the call on another and signals once the server has
  // asked the proxy.
  void stop_during_call() {
    wait_tcp_addr(server_);
    idle_.emplace(server_.client());
    ASSERT_EQ(idle_->request("GET", "/health").status, 200);
    caller_.emplace(server_.client());
    const std::string body = R"({"jsonrpc":"2.0","id":1,"method":"user.me","params":{}})";
    caller_->send_raw(
        "POST /rpc HTTP/1.1\r\nHost: x\r\nX-Orvo-User: alice@example.com\r\n"
        "Content-Type: application/json\r\nContent-Length: " +
        std::to_string(body.size()) + "\r\n\r\n" + body);
    for (int i = 0; i < 500 && proxy_.requests().empty(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_EQ(proxy_.requests().size(), 1u);
    ASSERT_EQ(::kill(server_.pid(), SIGTERM), 0);
    ASSERT_TRUE(server_.wait_for_log("Stopping: listeners closed"));
  }

  TempDir dir_;
  ProxyProcess proxy_;
  ServerProcess server_;
  std::optional<HttpClient> idle_;
  std::optional<HttpClient> caller_;
};

TEST_F(StopWithCallUnderWay, CallIsAnsweredWhileNewRequestsAreRefused) {
  stop_during_call();

  // Still waiting for the call: an open connection is refused, a new one cannot be made.
  const HttpResponse refused = idle_->request("GET", "/health");
  EXPECT_EQ(refused.status, 503);
  EXPECT_EQ(refused.header("connection"), "close");
  EXPECT_EQ(refused.body, "The server is stopping");
  EXPECT_TRUE(idle_->closed_by_peer());
  EXPECT_FALSE(can_connect_unix(server_.rpc_socket().string()));
  EXPECT_FALSE(can_connect_unix(server_.events_socket().string()));
  EXPECT_EQ(server_.stdout_text().find("Stopping: calls finished"), std::string::npos);

  const HttpResponse answered = caller_->read_response();
  EXPECT_EQ(answered.status, 200);
  EXPECT_EQ(answered.header("connection"), "close");
  EXPECT_EQ(result(answered.json())["user"]["email"], "alice@example.com");

  EXPECT_EQ(server_.wait_exit(), 0);
  EXPECT_THAT(server_.stdout_text(), HasSubstr("Stopping: calls finished calls=1"));
  expect_announcements_gone(server_);
}

// A load balancer that asks on a kept-alive connection learns to send nothing more.
TEST_F(StopWithCallUnderWay, ReadyIsRefusedOnceTheStopBegins) {
  stop_during_call();
  const HttpResponse refused = idle_->request("GET", "/ready");
  EXPECT_EQ(refused.status, 503);
  EXPECT_EQ(refused.body, "The server is stopping");
  EXPECT_EQ(caller_->read_response().status, 200);
  EXPECT_EQ(server_.wait_exit(), 0);
}

TEST_F(StopWithCallUnderWay, SecondSignalEndsTheProcessAtOnce) {
  stop_during_call();
  const auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(::kill(server_.pid(), SIGINT), 0);
  EXPECT_EQ(server_.wait_exit(2000), 128 + SIGINT);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
  // The call under way was never answered.
  EXPECT_THROW(caller_->read_response(), std::runtime_error);
  EXPECT_THAT(server_.stdout_text(), HasSubstr("Stopping at once on a second signal"));
  EXPECT_EQ(server_.stdout_text().find("Stopped"), std::string::npos);
  // The file's own integrity, which no store reads.
  auto db = open_db(server_.database());
  EXPECT_EQ(query_rows(db, "PRAGMA integrity_check"), json::array({json::array({"ok"})}));
}

// A subscriber that stops reading cannot hold the stop past its deadline.
TEST(GracefulStop, StalledSubscriberIsCutOffAtTheDeadline) {
  ServerProcess server(dev_with_fixtures());
  auto stalled = subscribe_events(server);
  // Enough large envelopes to fill the socket's buffers, which the subscriber never empties.
  const std::string content(30000, 'x');
  for (int i = 0; i < 40; ++i) {
    ASSERT_TRUE(server
                    .call("message.send",
                          {{"caller_id", 1 + i % 4}, {"channel_id", 1}, {"content", content}})
                    .contains("result"));
  }
  const auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(::kill(server.pid(), SIGTERM), 0);
  EXPECT_EQ(server.wait_exit(15000), 0);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, std::chrono::seconds(9));
  EXPECT_LT(took, std::chrono::seconds(12));
  EXPECT_THAT(server.stdout_text(),
              HasSubstr("Stopping: events subscribers cut off at the deadline subscribers=1 "
                        "unfinished=1"));
  EXPECT_THAT(server.stdout_text(), HasSubstr("Stopping: database checkpointed"));
}

}  // namespace
}  // namespace orvo::test
