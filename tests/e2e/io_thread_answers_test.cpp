// With the per-call log line off (the production default), cheap built-ins are answered on the
// I/O thread: the answers, the HTTP-level refusals and the counters must be those of the pool.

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

}  // namespace
}  // namespace orvo::test
