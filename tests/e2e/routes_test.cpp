// The HTTP layer: the fixed documents, routing, the failures answered before the RPC pipeline
// runs, persistent connections and malformed input.

#include <atomic>
#include <cstdio>
#include <optional>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "helpers.hpp"
#include "server_process.hpp"

namespace orvo::test {
namespace {

using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;

// Exercises the server's HTTP layer through real connections, mostly with tables that pair a
// request with the status and body it must get. Requests refused with 404, 405, 413, 415 or 400
// must not reach RPC dispatch, which the tests confirm by reading the call counter over RPC
// afterwards. Raw sends stand in for the normal client where a request is malformed, oversized or
// left unfinished. After hostile or stalled input, a plain ping shows that the server still
// answers.
constexpr std::size_t kBodyLimit = 2 * 1024 * 1024;
const std::string kUnsupportedType = "Expected request with `Content-Type: application/json`";

// Assigns the arguments instead of appending, so any defaults in ServerOptions are replaced.
ServerOptions mode(const std::string& auth_mode) {
  ServerOptions options;
  options.args = {"--auth-mode", auth_mode};
  return options;
}

// A ping whose body is padded to exactly `size` bytes.
std::string ping_of_size(std::size_t size) {
  // The fixed text takes 38 + 2 = 40 bytes, so a size of 100 gets 60 x's. A size under 40 would
  // wrap the unsigned subtraction. The unknown "pad" member is ignored, so the body is still a
  // ping.
  const std::string head = R"({"id":1,"method":"system.ping","pad":")";
  const std::string tail = R"("})";
  return head + std::string(size - head.size() - tail.size(), 'x') + tail;
}

// Writes the whole request from a second thread while this one waits for the answer: a server
// may answer (and close) before it has read an oversized body.
HttpResponse send_while_reading(HttpClient& http, const std::string& request) {
  std::thread writer([&] {
    // An exception that leaves a thread's function ends the whole program, so it has to be caught
    // inside the thread.
    try {
      http.send_raw(request);
    } catch (const std::exception&) {
      // The server stopped reading; its answer is what matters.
    }
  });
  HttpResponse response;
  try {
    response = http.read_response();
  } catch (...) {
    // Destroying a thread that has not been joined also ends the program, so the writer is joined
    // before the exception moves on. It uses the caller's client and request by reference and must
    // not outlive this call.
    writer.join();
    throw;
  }
  writer.join();
  return response;
}

// The asking call is not in the number it returns, so a test can compare the result directly with
// the calls it made before.
std::uint64_t rpc_calls_total(const ServerProcess& server) {
  return server.call("system.metrics")["result"]["rpc_calls_total"].get<std::uint64_t>();
}

// Each test gets a new server, so counters and logs start empty. Tests that need other options
// build their own server.
class Routes : public ::testing::Test {
 protected:
  ServerProcess server_;
};

TEST_F(Routes, HealthAnswersFixedDocument) {
  auto http = server_.client();
  const auto response = http.request("GET", "/health");
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.header("content-type"), "application/json");
  EXPECT_EQ(response.body, R"({"service":"orvo_roduzoriri","status":"ok","version":"0.5.0"})");
}

TEST(RoutesManifest, ReflectsTheAuthMode) {
  // All that follows auth_mode, which sorts first among the members, so one tail serves both
  // modes.
  const std::string tail =
      R"("capabilities":["chat","threads","attachments","search","federation","activity_log"],)"
      R"("description":"Orvo Roduzoriri peer-to-peer support and ticketing platform RPC service",)"
      R"("name":"orvo_roduzoriri","protocol":"openrpc","socket":"rpc",)"
      R"("title":"Orvo Roduzoriri Server","version":"0.5.0"})";
  for (const std::string auth_mode : {"dev", "proxy"}) {
    SCOPED_TRACE(auth_mode);
    ServerProcess server(mode(auth_mode));
    auto http = server.client();
    const auto response = http.request("GET", "/.well-known/orvoservice.json");
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.header("content-type"), "application/json");
    EXPECT_EQ(response.body, R"({"auth_mode":")" + auth_mode + R"(",)" + tail);
  }
}

TEST_F(Routes, DiscoveryDocumentIsCompactSortedAndMatchesRpcDiscover) {
  auto http = server_.client();
  const auto response = http.request("GET", "/openrpc.json");
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.header("content-type"), "application/json");
  const json document = response.json();
  // nlohmann's objects are sorted maps: re-serialising reproduces a compact, sorted text.
  EXPECT_EQ(response.body, document.dump());
  EXPECT_EQ(document["openrpc"], "1.3.0");
  EXPECT_EQ(document["info"]["title"], "Orvo Roduzoriri");
  // The discovery document carries a version of its own, apart from the 0.5.0 in /health and the
  // manifest.
  EXPECT_EQ(document["info"]["version"], "0.1.0");
  // The url is compared with its ${...} placeholders unexpanded: the document gives a template,
  // not this server's actual path.
  EXPECT_EQ(
      document["servers"],
      json::parse(
          R"([{"name":"default","url":"unix://${ORVO_SOCKET_DIR:-${HOME}/orvo/var/sockets}/orvo_roduzoriri/rpc.sock"}])"));
  std::vector<std::string> names;
  for (const auto& method : document["methods"]) names.push_back(method["name"]);
  // A superset check, so adding methods does not break the test.
  EXPECT_THAT(names, ::testing::IsSupersetOf(
                         {"rpc.health", "rpc.discover", "system.ping", "system.metrics"}));
  for (const auto& method : document["methods"]) {
    EXPECT_TRUE(method.contains("params") && method.contains("result")) << method["name"];
  }
  EXPECT_EQ(server_.call("rpc.discover")["result"], document);
}

TEST_F(Routes, EventsSchemaDefinesEachEventWithTheDocumentsRecords) {
  auto http = server_.client();
  const auto response = http.request("GET", "/events.schema.json");
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.header("content-type"), "application/json");
  const json schema = response.json();
  EXPECT_EQ(response.body, schema.dump());
  EXPECT_EQ(schema["title"], "EventEnvelope");
  // Adding or removing an event type changes this count.
  EXPECT_EQ(schema["properties"]["event"]["oneOf"].size(), 14u);
  EXPECT_EQ(schema["$defs"]["message.created"]["properties"]["message"]["$ref"], "#/$defs/Message");
  const json document = http.request("GET", "/openrpc.json").json();
  // A copy, so the edit below leaves the document itself untouched. The two texts keep their
  // records in different places, "#/components/schemas/" and "#/$defs/", and the nested reference
  // must be rewritten before the records can be equal.
  json message = document["components"]["schemas"]["Message"];
  EXPECT_EQ(message["properties"]["attachments"]["items"]["$ref"],
            "#/components/schemas/Attachment");
  message["properties"]["attachments"]["items"]["$ref"] = "#/$defs/Attachment";
  EXPECT_EQ(schema["$defs"]["Message"], message);
  EXPECT_EQ(schema["$defs"]["Attachment"], document["components"]["schemas"]["Attachment"]);
}

TEST_F(Routes, UnroutedPathsAndWrongMethods) {
  struct Case {
    std::string method;
    std::string target;
    int status;
  };
  // An unknown path gives 404 whatever the method, and a known path with the wrong method gives
  // 405. Paths match exactly: neither a trailing slash nor another letter case is forgiven.
  const std::vector<Case> cases{
      {"GET", "/", 404},
      {"GET", "/nope", 404},
      {"GET", "/health/", 404},
      {"GET", "/HEALTH", 404},
      {"POST", "/nope", 404},
      {"GET", "/rpc", 405},
      {"PUT", "/rpc", 405},
      {"POST", "/health", 405},
      {"POST", "/openrpc.json", 405},
      {"POST", "/events.schema.json", 405},
      {"DELETE", "/.well-known/orvoservice.json", 405},
  };
  auto http = server_.client();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    const auto response = http.request(c.method, c.target);
    EXPECT_EQ(response.status, c.status);
    EXPECT_THAT(response.body, IsEmpty());
  }
}

TEST_F(Routes, HeadAnswersGetRoutesWithoutBody) {
  auto http = server_.client();
  for (const std::string target :
       {"/health", "/.well-known/orvoservice.json", "/openrpc.json", "/events.schema.json"}) {
    SCOPED_TRACE(target);
    const auto head = http.request("HEAD", target);
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(head.header("content-type"), "application/json");
    // A body sent after the head would be read as the next answer on this connection.
    const auto get = http.request("GET", target);
    EXPECT_EQ(get.status, 200);
    // The length is optional in a HEAD answer, but when present it must be that of the GET body.
    if (!head.header("content-length").empty()) {
      EXPECT_EQ(head.header("content-length"), std::to_string(get.body.size()));
    }
  }
  // /rpc has no GET route for HEAD to stand in for.
  EXPECT_EQ(http.request("HEAD", "/rpc").status, 405);
}

TEST_F(Routes, ContentTypeDecidesWhetherTheBodyIsRead) {
  struct Case {
    std::optional<std::string> content_type;
    bool accepted;
  };
  // Accepted are application/json and application subtypes ending in "+json", in any letter case
  // and with parameters. "application/x-json" fails for want of the plus sign. No value means the
  // header is not sent at all, unlike the empty string in the last case.
  const std::vector<Case> cases{
      {"application/json", true},
      {"application/json; charset=utf-8", true},
      {"application/vnd.x+json; charset=utf-8", true},
      {"application/problem+json", true},
      {"Application/JSON", true},
      {std::nullopt, false},
      {"text/plain", false},
      {"text/json", false},
      {"application/x-json", false},
      {"application/jsonx", false},
      {"application/xml", false},
      {"", false},
  };
  const std::string ping = R"({"jsonrpc":"2.0","method":"system.ping","id":1})";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content_type.value_or("<none>"));
    auto http = server_.client();
    Headers headers;
    if (c.content_type) headers.emplace_back("Content-Type", *c.content_type);
    const auto response = http.request("POST", "/rpc", headers, ping);
    if (c.accepted) {
      EXPECT_EQ(response.status, 200);
      EXPECT_EQ(response.body, R"({"id":1,"jsonrpc":"2.0","result":{"pong":true}})");
    } else {
      EXPECT_EQ(response.status, 415);
      EXPECT_EQ(response.body, kUnsupportedType);
    }
  }
}

TEST_F(Routes, BodiesThatAreNotJsonAre400) {
  // "1e999" is valid JSON syntax, yet it is refused like a syntax error because its value does not
  // fit.
  const std::vector<std::string> bodies{
      "",     "{",        "{\"method\":", "not json",        "{\"a\":1} trailing",
      "[1,]", "\xff\xfe", "1e999",        "{\"id\":-1e400}",  // numbers beyond the range of a
                                                              // double
  };
  for (const auto& body : bodies) {
    SCOPED_TRACE(body);
    auto http = server_.client();
    const auto response = http.post_rpc(body);
    EXPECT_EQ(response.status, 400);
    EXPECT_THAT(response.body, StartsWith("Failed to parse the request body as JSON"));
  }
  // A missing content type is reported before the body is looked at.
  auto http = server_.client();
  // A 400 here would mean that the body had been parsed first.
  EXPECT_EQ(http.request("POST", "/rpc", {}, "not json").status, 415);
}

TEST_F(Routes, BodyLimitIsTwoMebibytes) {
  {
    // The limit is inclusive: 2097152 bytes pass and 2097153 are refused.
    auto http = server_.client();
    const auto response = http.post_rpc(ping_of_size(kBodyLimit));
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.json()["result"], json({{"pong", true}}));
  }
  {
    auto http = server_.client();
    const std::string body = ping_of_size(kBodyLimit + 1);
    const auto response = send_while_reading(
        http,
        "POST /rpc HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nContent-Length: " +
            std::to_string(body.size()) + "\r\n\r\n" + body);
    EXPECT_EQ(response.status, 413);
    EXPECT_EQ(response.body, "Failed to buffer the request body: length limit exceeded");
  }
  {
    // Without a declared length the limit is only found while reading.
    auto http = server_.client();
    const std::string body = ping_of_size(kBodyLimit + 1);
    std::string request =
        "POST /rpc HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
        "Transfer-Encoding: chunked\r\n\r\n";
    // The body of 2097153 bytes becomes 32 full chunks of 65536 and a last one of a single byte,
    // so the limit is crossed only by the final chunk.
    constexpr std::size_t kChunk = 64 * 1024;
    for (std::size_t at = 0; at < body.size(); at += kChunk) {
      const std::string part = body.substr(at, kChunk);
      char size[32];
      // Chunk sizes are written in hexadecimal: 65536 becomes "10000".
      std::snprintf(size, sizeof size, "%zx\r\n", part.size());
      request += size + part + "\r\n";
    }
    // A chunk of size zero ends the body.
    request += "0\r\n\r\n";
    const auto response = send_while_reading(http, request);
    EXPECT_EQ(response.status, 413);
    EXPECT_EQ(response.body, "Failed to buffer the request body: length limit exceeded");
  }
  // Only the ping at the limit reached the pipeline.
  EXPECT_EQ(rpc_calls_total(server_), 1u);
}

TEST_F(Routes, OneConnectionServesManyRequestsAndOnlyRpcAnswersAreCounted) {
  auto http = server_.client();
  const std::string ping = R"({"method":"system.ping","id":1})";
  // Repeating the round on one connection shows that refusals leave it usable. If the body of a
  // 415 were left unread, for example, its bytes would be taken for the start of the next request.
  for (int round = 0; round < 3; ++round) {
    EXPECT_EQ(http.request("GET", "/health").status, 200);
    EXPECT_EQ(http.post_rpc(ping).status, 200);
    EXPECT_EQ(http.request("GET", "/nope").status, 404);
    EXPECT_EQ(http.request("GET", "/rpc").status, 405);
    EXPECT_EQ(http.request("POST", "/rpc", {{"Content-Type", "text/plain"}}, ping).status, 415);
    EXPECT_EQ(http.post_rpc("{oops").status, 400);
    EXPECT_EQ(http.request("GET", "/openrpc.json").status, 200);
  }
  // Three pings; the asking call is not counted yet.
  EXPECT_EQ(rpc_calls_total(server_), 3u);
  // The three pings and the system.metrics call, which is logged although its own answer leaves it
  // out.
  EXPECT_THAT(log_lines(server_.stdout_text(), {"rpc.dispatch"}), ::testing::SizeIs(4));
}

TEST_F(Routes, MalformedRequestLineIsAnsweredOrClosedAndLogged) {
  auto http = server_.client();
  http.send_raw("THIS IS NOT HTTP\r\n\r\n");
  try {
    const auto response = http.read_response();
    // A failed EXPECT is recorded without throwing by default, so the catch below does not hide a
    // wrong status.
    EXPECT_EQ(response.status, 400);
  } catch (const std::runtime_error&) {
    // Closing without an answer is also acceptable.
  }
  EXPECT_TRUE(server_.wait_for_log("HTTP connection error: ")) << server_.stdout_text();
  EXPECT_THAT(log_lines(server_.stdout_text(), {"ERROR", "HTTP connection error: "}),
              Not(IsEmpty()));
  // The bad connection must not have taken the server down with it.
  EXPECT_EQ(server_.call("system.ping")["result"]["pong"], true);
}

TEST_F(Routes, QuietDisconnectsAreNotErrors) {
  { auto idle = server_.client(); }
  {
    auto after_one = server_.client();
    EXPECT_EQ(after_one.request("GET", "/health").status, 200);
  }
  EXPECT_EQ(server_.call("system.ping")["result"]["pong"], true);
  // Passes only when the wait runs out without the line appearing, so the short limit is time this
  // test always spends.
  EXPECT_FALSE(server_.wait_for_log("HTTP connection error", 200)) << server_.stdout_text();
}

TEST_F(Routes, DeeplyNestedBodiesDoNotCrashTheServer) {
  // Unclosed, balanced, inside params and inside the id: each depth is enough to threaten the
  // stack of code that recurses once per level.
  const std::vector<std::string> bodies{
      std::string(100000, '['),
      std::string(100000, '[') + std::string(100000, ']'),
      R"({"method":"system.ping","id":1,"params":)" + std::string(50000, '[') +
          std::string(50000, ']') + "}",
      R"({"method":"system.ping","id":)" + std::string(50000, '{') + "}",
  };
  for (const auto& body : bodies) {
    SCOPED_TRACE(body.substr(0, 40));
    auto http = server_.client();
    const auto response = http.post_rpc(body);
    // Either refusing or answering is fine; what matters is that the ping after it is still
    // answered.
    EXPECT_TRUE(response.status == 400 || response.status == 200) << response.status;
    EXPECT_EQ(server_.call("system.ping")["result"]["pong"], true);
  }
}

TEST_F(Routes, StalledConnectionDoesNotBlockOthers) {
  auto stalled = server_.client();
  // Announces 100 bytes but sends 10, so the server is left waiting for 90 more while this client
  // stays open to the end of the test.
  stalled.send_raw(
      "POST /rpc HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
      "Content-Length: 100\r\n\r\n{\"method\":");
  auto other = server_.client();
  EXPECT_EQ(other.request("GET", "/health").status, 200);
  EXPECT_EQ(server_.call("system.ping")["result"]["pong"], true);
}

TEST_F(Routes, ConcurrentConnectionsAreAllAnsweredAndCounted) {
  constexpr int kThreads = 6;
  constexpr int kCallsEach = 20;
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int t = 0; t < kThreads; ++t) {
    // The lambda works on the shared counter and server by reference, which holds because all
    // threads are joined before the test ends. Each thread has its own connection.
    threads.emplace_back([&] {
      try {
        auto http = server_.client();
        for (int i = 0; i < kCallsEach; ++i) {
          const auto response = http.post_rpc(R"({"method":"system.ping","id":1})");
          if (response.json()["result"]["pong"] == true) ++ok;
        }
      } catch (const std::exception&) {
        // Counted as missing answers below.
      }
    });
  }
  // Joining first makes the counter final: 6 threads with 20 calls each should give 120.
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(ok.load(), kThreads * kCallsEach);
  // Exactly 120 again, as the asking call is left out; a lost update in the server's counter would
  // make it smaller.
  EXPECT_EQ(rpc_calls_total(server_), static_cast<std::uint64_t>(kThreads * kCallsEach));
}

}  // namespace
}  // namespace orvo::test
