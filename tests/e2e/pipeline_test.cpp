// The JSON-RPC pipeline: envelope reading, exact response layout, method matching, the per-call
// log line and the call counters behind system.metrics.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "helpers.hpp"
#include "server_process.hpp"

namespace orvo::test {
namespace {

using nlohmann::json;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;
using ::testing::SizeIs;

// Posts JSON-RPC bodies to a running server and compares the answers, the rpc.dispatch log lines
// and the counters they leave behind. The fixture starts a new server for each test, so log lines
// and calls can be counted from zero. Its post helper expects HTTP 200 even for failed calls,
// because their errors travel inside the body; tests of unparsable input use a client directly.
// Answers are compared as text where the byte layout matters and as parsed JSON where only the
// values do.
const std::string kMissingMethod =
    R"({"error":{"code":-32600,"message":"missing method"},"id":null,"jsonrpc":"2.0"})";

class Pipeline : public ::testing::Test {
 protected:
  // Opens a new client for each call. The checks are EXPECT because gtest's ASSERT macros cannot
  // be used in a function that returns a value; the body comes back even when they fail.
  std::string post(const std::string& body) {
    auto http = server_.client();
    const auto response = http.post_rpc(body);
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.header("content-type"), "application/json");
    return response.body;
  }

  // Is a counted call itself: it is missing from its own answer but adds one to what the next use
  // reports.
  json metrics() { return server_.call("system.metrics")["result"]; }

  ServerProcess server_;
};

TEST_F(Pipeline, PingAnswersExactResponse) {
  // Members come back in alphabetical order, whatever order the request used.
  EXPECT_EQ(post(R"({"jsonrpc":"2.0","method":"system.ping","id":1})"),
            R"({"id":1,"jsonrpc":"2.0","result":{"pong":true}})");
  // jsonrpc is never checked, and unknown members are ignored.
  EXPECT_EQ(post(R"({"jsonrpc":"1.0","method":"system.ping","id":2,"extra":[1]})"),
            R"({"id":2,"jsonrpc":"2.0","result":{"pong":true}})");
  // A request without an id is answered with a null id, not treated as a notification that gets no
  // reply.
  EXPECT_EQ(post(R"({"method":"system.ping"})"),
            R"({"id":null,"jsonrpc":"2.0","result":{"pong":true}})");
}

TEST_F(Pipeline, IdIsEchoedUnchangedOnSuccessAndError) {
  // The long number is 2^64 - 1, which neither a signed 64-bit integer nor a double can hold
  // exactly.
  const std::vector<std::string> ids{
      R"("abc")", "7",    "-3",
      "2.5",      "null", R"({"b":[1,{"a":null}]})",
      "[1,2]",    "true", "18446744073709551615",
      R"("")",
  };
  for (const auto& id : ids) {
    SCOPED_TRACE(id);
    const json sent = json::parse(id);
    const json ok = json::parse(post(R"({"method":"system.ping","id":)" + id + "}"));
    EXPECT_EQ(ok["id"], sent);
    EXPECT_EQ(ok["result"], json({{"pong", true}}));
    const json failed = json::parse(post(R"({"method":"no.such","id":)" + id + "}"));
    EXPECT_EQ(failed["id"], sent);
    EXPECT_EQ(failed["error"]["code"], -32601);
  }
}

TEST_F(Pipeline, BodiesWithoutAMethodAnswerMissingMethod) {
  const std::vector<std::string> bodies{
      "[]",
      R"([{"method":"system.ping","id":1}])",
      "5",
      R"("system.ping")",
      "null",
      "{}",
      R"({"id":3})",
      R"({"method":5,"id":3})",
      R"({"method":null,"id":3})",
      R"({"method":["system.ping"],"id":3})",
  };
  for (const auto& body : bodies) {
    SCOPED_TRACE(body);
    const json response = json::parse(post(body));
    // A default json() is null. An object's own id is echoed even when its method is unusable, so
    // {"method":5,"id":3} expects 3, while the array around a ping expects null: a batch is not
    // unpacked and its inner id 1 is not used.
    const json id = body.starts_with("{") && json::parse(body).contains("id") ? json(3) : json();
    EXPECT_EQ(response, json({{"error", {{"code", -32600}, {"message", "missing method"}}},
                              {"id", id},
                              {"jsonrpc", "2.0"}}));
  }
  EXPECT_EQ(post("[]"), kMissingMethod);
  // Ten bodies from the list and the extra "[]" above make eleven lines.
  const auto lines = log_lines(server_.stdout_text(), {"rpc.dispatch", "rpc.method=<missing>"});
  EXPECT_THAT(lines, SizeIs(bodies.size() + 1));
  for (const auto& line : lines) {
    EXPECT_THAT(line, HasSubstr("rpc.status=error rpc.error_code=-32600"));
  }
}

TEST_F(Pipeline, MethodNamesMatchExactly) {
  // Each name is a near miss by case, blank, prefix, suffix or newline, so any trimming or folding
  // would show up as a success or as a changed name in the message.
  for (const std::string name : {"System.Ping", "system.ping ", " system.ping", "system", "system.",
                                 "system.ping.x", "", "rpc.health\n"}) {
    SCOPED_TRACE(name);
    const json request{{"method", name}, {"id", 9}};
    const json response = json::parse(post(request.dump()));
    EXPECT_EQ(response,
              json({{"error", {{"code", -32601}, {"message", "Method not found: " + name}}},
                    {"id", 9},
                    {"jsonrpc", "2.0"}}));
  }
}

// A client's text comes back as its first 200 code points and "…", in the answer and the log.
TEST_F(Pipeline, LongMethodNamesAndIdsAreShownCut) {
  // Large, yet below the 2 MiB body limit, so the request reaches the method lookup.
  const std::string name(1'500'000, 'm');
  const std::string shown = std::string(200, 'm') + "…";
  // The escapes spell a euro sign, three bytes in UTF-8. The id has 199 + 2 = 201 code points, so
  // the cut keeps one euro sign; a cut at 200 bytes would split the first one.
  const std::string id_text = std::string(199, 'i') + "\xe2\x82\xac\xe2\x82\xac";
  const json answer = json::parse(post(json{{"method", name}, {"id", id_text}}.dump()));
  EXPECT_EQ(answer, json({{"error", {{"code", -32601}, {"message", "Method not found: " + shown}}},
                          {"id", std::string(199, 'i') + "\xe2\x82\xac…"},
                          {"jsonrpc", "2.0"}}));
  const auto lines = log_lines(server_.stdout_text(), {"rpc.dispatch"});
  ASSERT_THAT(lines, SizeIs(1));
  EXPECT_THAT(lines[0], HasSubstr(" rpc.method=" + shown + " "));
  EXPECT_THAT(lines[0], HasSubstr(" rpc.id=" + std::string(199, 'i') + "\xe2\x82\xac…"));
  // Two cut texts of 200 code points and the line's own fields.
  EXPECT_LT(lines[0].size(), 700u);

  // A structured id too long to show answers as its cut compact text.
  const json long_list = json::array({std::string(300, 'x')});
  // The opening bracket and quote take two of the 200 code points, which leaves 198 for the x's.
  // The id comes back as a string, no longer as an array.
  EXPECT_EQ(json::parse(post(json{{"method", "system.ping"}, {"id", long_list}}.dump()))["id"],
            "[\"" + std::string(198, 'x') + "…");
}

TEST_F(Pipeline, UnparsableBodiesQuoteTheirInputCut) {
  auto http = server_.client();
  const auto unterminated = http.post_rpc(R"({"method":")" + std::string(100'000, 'q'));
  EXPECT_EQ(unterminated.status, 400);
  // The quoted token includes its opening quote, so only 199 q's fit.
  EXPECT_THAT(unterminated.body, HasSubstr("last read: '\"" + std::string(199, 'q') + "…'"));
  EXPECT_LT(unterminated.body.size(), 400u);
  // Valid JSON syntax whose value no double can hold. A number has no opening quote, so all 200
  // places show nines.
  const auto overflow = http.post_rpc(std::string(100'000, '9') + "e999");
  EXPECT_EQ(overflow.status, 400);
  EXPECT_THAT(overflow.body, HasSubstr("overflow parsing '" + std::string(200, '9') + "…'"));
  EXPECT_LT(overflow.body.size(), 400u);
  // Short input is quoted whole, with what follows it.
  const auto key = http.post_rpc("{x");
  EXPECT_EQ(key.body,
            "Failed to parse the request body as JSON: parse error at line 1, column 2: syntax "
            "error while parsing object key - invalid literal; last read: '{x'; expected string "
            "literal");
}

TEST_F(Pipeline, BuiltInsIgnoreTheirParams) {
  // Covers params of several JSON types, including a caller_id that is not a number; none may turn
  // the answer into an error.
  for (const std::string params : {"42", R"("text")", "null", "[1,2]", R"({"caller_id":"x"})"}) {
    SCOPED_TRACE(params);
    const json health =
        json::parse(post(R"({"method":"rpc.health","id":1,"params":)" + params + "}"));
    ASSERT_TRUE(health.contains("result")) << health;
    EXPECT_EQ(health["result"]["service"], "orvo_roduzoriri");
    EXPECT_EQ(health["result"]["status"], "ok");
    EXPECT_TRUE(health["result"]["uptime_secs"].is_number_unsigned());
    EXPECT_THAT(health["result"], SizeIs(3));
  }
}

TEST_F(Pipeline, EveryCallLogsOneDispatchLine) {
  post(R"({"method":"system.ping","id":1})");
  post(R"({"method":"System.Ping","id":2})");
  post(R"({"method":"rpc.health","id":3})");
  const auto log = server_.stdout_text();
  const auto lines = log_lines(log, {"rpc.dispatch"});
  ASSERT_THAT(lines, SizeIs(3)) << log;
  // MatchesRegex must match the whole line, so an extra field after rpc.id would fail.
  EXPECT_THAT(
      lines[0],
      MatchesRegex(R"(.* INFO orvo_roduzoriri_server: rpc\.dispatch rpc\.method=system\.ping )"
                   R"(rpc\.duration_ms=[0-9]+ rpc\.status=ok rpc\.id=1)"));
  EXPECT_THAT(lines[1],
              MatchesRegex(
                  R"(.* INFO orvo_roduzoriri_server: rpc\.dispatch rpc\.method=System\.Ping )"
                  R"(rpc\.duration_ms=[0-9]+ rpc\.status=error rpc\.error_code=-32601 rpc\.id=2)"));
  EXPECT_THAT(lines[2], HasSubstr("rpc.method=rpc.health"));
  EXPECT_THAT(lines[2], Not(HasSubstr("rpc.error_code")));
}

TEST_F(Pipeline, DispatchLineNamesTheCallerAndTheId) {
  std::string long_id;
  // Each é is two bytes, so a limit counted in bytes would keep 100 of them where 200 are
  // expected.
  for (int i = 0; i < 300; ++i) long_id += "é";
  std::string cut_id;
  for (int i = 0; i < 200; ++i) cut_id += "é";
  cut_id += "…";
  struct Case {
    std::string body;
    std::string ending;  // of the rpc.dispatch line
  };
  // An id with blanks or quotes is logged in quotes with inner quotes escaped, while a plain one
  // stays bare. When present, the error code comes before the caller and the caller before the id.
  const std::vector<Case> cases{
      {R"({"method":"system.ping","id":"abc"})", " rpc.status=ok rpc.id=abc"},
      {R"({"method":"system.ping","id":-7})", " rpc.status=ok rpc.id=-7"},
      {R"({"method":"system.ping"})", " rpc.status=ok rpc.id=null"},
      {R"({"method":"system.ping","id":"a b"})", R"( rpc.status=ok rpc.id="a b")"},
      {R"({"method":"system.ping","id":{"b":1}})", R"( rpc.status=ok rpc.id="{\"b\":1}")"},
      {R"({"method":"system.ping","id":")" + long_id + R"("})", " rpc.status=ok rpc.id=" + cut_id},
      // The development user picker names the caller.
      {R"({"method":"system.ping","id":4,"params":{"caller_id":3}})",
       " rpc.status=ok rpc.caller_id=3 rpc.id=4"},
      {R"({"method":"no.such","id":5,"params":{"caller_id":3}})",
       " rpc.status=error rpc.error_code=-32601 rpc.caller_id=3 rpc.id=5"},
  };
  // Each post returns before the next is sent, which lets line i be matched with case i below.
  for (const auto& [body, ending] : cases) post(body);
  const auto lines = log_lines(server_.stdout_text(), {"rpc.dispatch"});
  ASSERT_THAT(lines, SizeIs(cases.size()));
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].body.substr(0, 80));
    EXPECT_THAT(lines[i], EndsWith(cases[i].ending));
  }
}

TEST_F(Pipeline, MetricsCountCallsAndErrorsButNotTheAskingCall) {
  const json fresh = metrics();
  EXPECT_EQ(fresh["rpc_calls_total"], 0);
  EXPECT_EQ(fresh["rpc_errors_total"], 0);
  // Checks the parsed type, since a bare 0 in the text would parse as an integer.
  EXPECT_TRUE(fresh["avg_latency_ms"].is_number_float()) << fresh;
  EXPECT_EQ(fresh["avg_latency_ms"].get<double>(), 0.0);
  for (const char* key : {"workspaces", "users", "channels", "messages", "documents", "groups"}) {
    EXPECT_EQ(fresh[key], 0) << key;
  }
  EXPECT_TRUE(fresh["uptime_secs"].is_number_unsigned());
  // Two call counters, the latency, the uptime and the six table counts make ten; a new metric has
  // to be added here.
  EXPECT_THAT(fresh, SizeIs(10));

  post(R"({"method":"system.ping","id":1})");
  post(R"({"method":"system.ping","id":1})");
  post(R"({"method":"nope","id":1})");
  post("[]");
  const json later = metrics();
  // The first metrics call, two pings and two errors.
  EXPECT_EQ(later["rpc_calls_total"], 5);
  // The unknown method and the "[]" without any method both count as errors as well as calls.
  EXPECT_EQ(later["rpc_errors_total"], 2);
  EXPECT_TRUE(later["avg_latency_ms"].is_number_float()) << later;
  EXPECT_GE(later["avg_latency_ms"].get<double>(), 0.0);
  EXPECT_LT(later["avg_latency_ms"].get<double>(), 1000.0);
}

// A client reading the text must see a float even when the value is zero.
TEST_F(Pipeline, AvgLatencyIsTextuallyAFloat) {
  // Goes around metrics(), which returns parsed JSON and not the text this test is about.
  auto http = server_.client();
  const std::string body = http.post_rpc(R"({"method":"system.metrics","id":1})").body;
  EXPECT_THAT(body, HasSubstr(R"("avg_latency_ms":0.0)"));
}

}  // namespace
}  // namespace orvo::test
