// A write acknowledged on one connection is visible to every call that starts afterwards on any
// other connection, while further writers keep the writer busy.

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "helpers.hpp"
#include "server_process.hpp"

namespace orvo::test {
namespace {

using nlohmann::json;

std::string rpc_body(const std::string& method, const json& params) {
  return json{{"jsonrpc", "2.0"}, {"id", 1}, {"method", method}, {"params", params}}.dump();
}

json call_on(HttpClient& client, const std::string& method, const json& params) {
  return client.post_rpc(rpc_body(method, params)).json();
}

// With the per-call log line on, every read takes the call pool; with it off, as in
// production, the common reads are answered on the I/O thread when they need not wait.
class ReadYourWrites : public testing::TestWithParam<const char*> {};

INSTANTIATE_TEST_SUITE_P(LogLevels, ReadYourWrites, testing::Values("debug", "error"));

TEST_P(ReadYourWrites, AcknowledgedWritesAreSeenOnOtherConnections) {
  ServerOptions options = dev_with_fixtures();
  options.env["ORVO_LOG"] = GetParam();
  ServerProcess server(options);
  // Background senders keep commits in flight, so reads run while groups are being flushed;
  // each stops at its rate limit.
  // Stopped and joined however the test ends.
  std::vector<std::jthread> background;
  for (const int sender : {2, 4}) {
    background.emplace_back([&server, sender](const std::stop_token& stop) {
      HttpClient client = server.client();
      while (!stop.stop_requested()) {
        const json answer = call_on(client, "message.send",
                                    {{"caller_id", sender}, {"channel_id", 1}, {"content", "bg"}});
        if (answer.contains("error")) break;
      }
    });
  }

  HttpClient writer = server.client();
  HttpClient reader = server.client();
  // Two callers take turns, to stay within the per-caller write limits.
  for (int i = 0; i < 60; ++i) {
    SCOPED_TRACE(i);
    const int caller = i % 2 == 0 ? 1 : 3;
    const json sent = result(call_on(
        writer, "message.send",
        {{"caller_id", caller}, {"channel_id", 1}, {"content", "note " + std::to_string(i)}}));
    const json got = call_on(reader, "message.get", {{"caller_id", 1}, {"id", sent["id"]}});
    ASSERT_TRUE(got.contains("result")) << got.dump();
    EXPECT_EQ(got["result"]["content"], sent["content"]);

    result(call_on(writer, "read.mark",
                   {{"caller_id", caller}, {"channel_id", 1}, {"last_read_msg", sent["id"]}}));
    EXPECT_EQ(result(call_on(reader, "read.get",
                             {{"caller_id", caller}, {"channel_id", 1}}))["last_read_msg"],
              sent["id"]);
  }
}

}  // namespace
}  // namespace orvo::test
