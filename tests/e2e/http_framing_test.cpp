// Request framing over a raw connection: a body is read only when its end is certain, so that
// no request can hide inside another one's body. Refused framings are answered and the
// connection is closed without reading on.

#include <cstdio>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "helpers.hpp"
#include "server_process.hpp"

namespace orvo::test {
namespace {

using nlohmann::json;

const std::string kPing = R"({"jsonrpc":"2.0","id":2,"method":"system.ping"})";

// A complete request of its own, sent where the first request's body would be.
const std::string kSmuggled =
    "POST /rpc HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nX-Orvo-User: 1\r\n"
    "Content-Length: " +
    std::to_string(kPing.size()) + "\r\n\r\n" + kPing;

std::string request_with(const std::string& framing, const std::string& body) {
  return "POST /rpc HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n" + framing +
         "\r\n\r\n" + body;
}

struct Case {
  std::string framing;  // the field lines that frame the body
  std::string body;
  int status;
};

TEST(HttpFraming, RefusedFramingIsAnsweredAndTheRestOfTheConnectionIsNeverRead) {
  const std::string length = "Content-Length: " + std::to_string(kSmuggled.size());
  const std::vector<Case> cases{
      // A coding other than chunked.
      {"Transfer-Encoding: gzip", kSmuggled, 501},
      {"Transfer-Encoding: identity", kSmuggled, 501},
      {"Transfer-Encoding: xchunked", kSmuggled, 501},
      {"Transfer-Encoding: chunked, identity", kSmuggled, 501},
      {"Transfer-Encoding: chunked, gzip", kSmuggled, 501},
      {"Transfer-Encoding: gzip, chunked", kSmuggled, 501},
      {"Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked", kSmuggled, 501},
      // Only chunked, but not exactly once.
      {"Transfer-Encoding: chunked, chunked", kSmuggled, 400},
      {"Transfer-Encoding: chunked;x=1", kSmuggled, 400},
      {"Transfer-Encoding: ,", kSmuggled, 400},
      // Two framings at once.
      {length + "\r\nTransfer-Encoding: chunked", kSmuggled, 400},
      {"Transfer-Encoding: gzip\r\n" + length, kSmuggled, 400},
      // Chunk sizes that are not hexadecimal or do not fit in 64 bits.
      {"Transfer-Encoding: chunked", "zz\r\n" + kSmuggled + "\r\n0\r\n\r\n", 400},
      {"Transfer-Encoding: chunked", "1ffffffffffffffff\r\n" + kSmuggled + "\r\n0\r\n\r\n", 400},
  };
  ServerProcess server;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.framing + " | " + c.body.substr(0, 20));
    try {
      auto http = server.client();
      http.send_raw(request_with(c.framing, c.body));
      const HttpResponse response = http.read_response();
      EXPECT_EQ(response.status, c.status);
      EXPECT_EQ(response.body, "");
      EXPECT_EQ(response.header("connection"), "close");
      // The smuggled request gets no answer of its own.
      EXPECT_EQ(http.read_until_closed(), "");
    } catch (const std::exception& e) {
      ADD_FAILURE() << e.what();
    }
  }
  EXPECT_EQ(server.call("system.metrics")["result"]["rpc_calls_total"], 0);
}

TEST(HttpFraming, ExactlyChunkedBodiesAreReadAndTheConnectionGoesOn) {
  ServerProcess server;
  for (const std::string coding : {"chunked", "Chunked"}) {
    SCOPED_TRACE(coding);
    auto http = server.client();
    char size[16];
    std::snprintf(size, sizeof size, "%zx", kPing.size());
    http.send_raw(request_with("Transfer-Encoding: " + coding,
                               std::string(size) + "\r\n" + kPing + "\r\n0\r\n\r\n") +
                  kSmuggled);
    for (int answer = 0; answer < 2; ++answer) {
      const HttpResponse response = http.read_response();
      EXPECT_EQ(response.status, 200);
      EXPECT_EQ(response.json()["result"], json({{"pong", true}}));
    }
  }
}

}  // namespace
}  // namespace orvo::test
