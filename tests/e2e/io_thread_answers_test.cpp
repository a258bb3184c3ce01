// With the per-call log line off (the production default), cheap built-ins are answered on the
// I/O thread: the answers, the HTTP-level refusals and the counters must be those of the pool.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "server_process.hpp"

namespace orvo::test {
namespace {

using nlohmann::json;

ServerOptions quiet_server() {
  ServerOptions options;
  options.env["ORVO_LOG"] = "error";
  return options;
}

TEST(IoThreadAnswers, MatchThePoolPath) {
  ServerProcess server(quiet_server());
  auto http = server.client();
  EXPECT_EQ(http.post_rpc(R"({"jsonrpc":"2.0","method":"system.ping","id":"a"})").body,
            R"({"id":"a","jsonrpc":"2.0","result":{"pong":true}})");
  EXPECT_EQ(http.post_rpc(R"({"method":"rpc.health","id":2})").json()["result"]["status"], "ok");
  // Dev mode: a named caller is looked up on the pool, and still gets the same answer.
  EXPECT_EQ(http.post_rpc(R"({"method":"system.ping","id":3,"params":{"caller_id":1}})").body,
            R"({"id":3,"jsonrpc":"2.0","result":{"pong":true}})");
  EXPECT_EQ(
      http.request("POST", "/rpc", {{"Content-Type", "text/plain"}}, R"({"method":"system.ping"})")
          .status,
      415);
  EXPECT_EQ(http.post_rpc(R"({"method":"system.ping",)").status, 400);

  const json metrics = server.call("system.metrics")["result"];
  EXPECT_EQ(metrics["rpc_calls_total"], 3);  // the two refusals are not calls
  EXPECT_EQ(metrics["rpc_errors_total"], 0);
}

// Reads tried on the I/O thread answer as the pool does, the first of them (no reader connection
// is idle yet) and the later ones alike, and each is one call.
TEST(IoThreadAnswers, ReadsTriedThereMatchThePool) {
  ServerOptions quiet = quiet_server();
  quiet.args.emplace_back("--seed-dev-users");
  ServerOptions logged = quiet;
  logged.env["ORVO_LOG"] = "debug";
  const std::string list =
      R"({"jsonrpc":"2.0","id":5,"method":"message.list","params":{"channel_id":1,"limit":5}})";
  const std::string missing =
      R"({"jsonrpc":"2.0","id":6,"method":"message.get","params":{"id":999}})";
  const std::string unknown_channel =
      R"({"jsonrpc":"2.0","id":7,"method":"message.list","params":{"channel_id":999}})";

  std::vector<std::string> answers[2];
  for (int run = 0; run < 2; ++run) {
    ServerProcess server(run == 0 ? logged : quiet);
    auto http = server.client();
    for (int i = 0; i < 3; ++i) {
      for (const auto* body : {&list, &missing, &unknown_channel}) {
        answers[run].push_back(http.post_rpc(*body).body);
      }
    }
    const json metrics = server.call("system.metrics")["result"];
    EXPECT_EQ(metrics["rpc_calls_total"], 9);
  }
  EXPECT_EQ(answers[0], answers[1]);
}

}  // namespace
}  // namespace orvo::test
