// SIGHUP, which log rotation set-ups send to have files reopened: the server has nothing to
// reopen, says so once per signal, and goes on serving until it is stopped.

#include <signal.h>

#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "helpers.hpp"
#include "server_process.hpp"

namespace orvo::test {
namespace {

constexpr const char* kHangupLine = "SIGHUP received: nothing to reopen";

bool wait_for_hangup_lines(const ServerProcess& server, std::size_t count) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (log_lines(server.stdout_text(), {kHangupLine}).size() < count) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

TEST(Hangup, IsLoggedEachTimeAndTheServerServesOnUntilStopped) {
  ServerProcess server;
  for (std::size_t sent = 1; sent <= 2; ++sent) {
    ASSERT_EQ(::kill(server.pid(), SIGHUP), 0);
    ASSERT_TRUE(wait_for_hangup_lines(server, sent)) << server.stdout_text();
    EXPECT_EQ(server.call("system.ping")["result"]["pong"], true);
  }
  const auto lines = log_lines(server.stdout_text(), {kHangupLine});
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines.front().find(" INFO "), std::string::npos) << lines.front();

  ASSERT_EQ(::kill(server.pid(), SIGTERM), 0);
  EXPECT_EQ(server.wait_exit(), 0);
}

}  // namespace
}  // namespace orvo::test
