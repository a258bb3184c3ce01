// Which calls may be answered on an I/O thread, and which run with the reads: the body is parsed
// once, its outline must agree with the parsed document and its refusals with a parse of its
// own, a call whose caller needs the database must take a pool (or, for a read, at least try
// without waiting), and only plain read calls count as the call pool's read work.

#include <gtest/gtest.h>

#include "pipeline/call_body.hpp"
#include "pipeline/pipeline.hpp"
#include "state/app_state.hpp"

namespace orvo {
namespace {

using nlohmann::json;

struct OutlineCase {
  const char* body;
  std::optional<std::size_t> depth;  // nothing: no outline
  std::optional<std::string> method;
  bool names_caller;
};

TEST(CallOutline, AgreesWithTheParsedDocument) {
  const std::vector<OutlineCase> cases{
      {R"({"jsonrpc":"2.0","id":1,"method":"system.ping"})", 1, "system.ping", false},
      {R"({"method":"system.ping","params":{"caller_id":3}})", 2, "system.ping", true},
      {R"({"method":"system.ping","params":{"caller_id":0}})", 2, "system.ping", true},
      {R"({"method":"system.ping","params":{"caller_id":-1}})", 2, "system.ping", false},
      {R"({"method":"system.ping","params":{"caller_id":1.0}})", 2, "system.ping", false},
      {R"({"method":"system.ping","params":{"caller_id":"3"}})", 2, "system.ping", false},
      {R"({"method":"system.ping","params":{"x":{"caller_id":3}}})", 3, "system.ping", false},
      {R"({"method":"system.ping","params":[{"caller_id":3}]})", 3, "system.ping", false},
      {R"({"params":{"method":"message.send"},"method":"system.ping"})", 2, "system.ping", false},
      // The last of duplicate members counts.
      {R"({"method":"system.ping","method":"message.send"})", 1, "message.send", false},
      {R"({"method":"system.ping","method":5})", 1, std::nullopt, false},
      {R"({"method":"system.ping","params":{"caller_id":3},"params":{}})", 2, "system.ping", false},
      {R"({"method":"system.ping","params":{"caller_id":3,"caller_id":null}})", 2, "system.ping",
       false},
      {R"({"method":{"name":"system.ping"}})", 2, std::nullopt, false},
      {R"([{"method":"system.ping"}])", std::nullopt, std::nullopt, false},
      {R"("system.ping")", std::nullopt, std::nullopt, false},
      {R"({"method":"system.ping"} x)", std::nullopt, std::nullopt, false},
      {R"({"method":"system.ping","params":[[[[[[[[[[]]]]]]]]]]})", 11, "system.ping", false},
  };
  for (const auto& c : cases) {
    const auto outline = parse_call_body(c.body).outline;
    ASSERT_EQ(outline.has_value(), c.depth.has_value()) << c.body;
    if (!outline) continue;
    EXPECT_EQ(outline->depth, *c.depth) << c.body;
    EXPECT_EQ(outline->method, c.method) << c.body;
    EXPECT_EQ(outline->names_caller, c.names_caller) << c.body;
  }
}

std::string nested(std::size_t depth) {
  return std::string(depth, '[') + std::string(depth, ']');
}

// Depth is judged on the whole text, strings aside, before syntax; everything else as the
// parser alone would judge it, with its own message.
TEST(CallBody, RefusesAsAParseOfItsOwnWould) {
  const std::vector<std::pair<std::string, bool>> cases{
      {nested(kMaxJsonDepth), false},
      {nested(kMaxJsonDepth + 1), true},
      {"x" + nested(kMaxJsonDepth + 1), true},
      {"{} " + nested(kMaxJsonDepth + 1), true},
      {R"({"a":")" + std::string(kMaxJsonDepth + 1, '[') + R"("})", false},
      {R"({"a":"\")" + std::string(kMaxJsonDepth + 1, '[') + R"("})", false},
      {R"({"a": tru})", false},
      {R"({"a": 1e999})", false},
      {R"({"method":"system.ping"} x)", false},
      {"", false},
  };
  for (const auto& [body, too_deep] : cases) {
    SCOPED_TRACE(body.substr(0, 40));
    const ParsedBody parsed = parse_call_body(body);
    EXPECT_EQ(parsed.too_deep, too_deep);
    if (too_deep) {
      EXPECT_FALSE(parsed.document);
      continue;
    }
    try {
      const json expected = json::parse(body);
      ASSERT_TRUE(parsed.document);
      EXPECT_EQ(*parsed.document, expected);
    } catch (const json::exception& e) {
      EXPECT_FALSE(parsed.document);
      EXPECT_EQ(parsed.parse_error, e.what());
    }
  }
}

CallPlace place_of(const AppState& state, const RpcHeaders& headers, const RpcTransport& transport,
                   std::string_view body) {
  std::optional<ParsedBody> parsed;
  return place_call(state, headers, transport, body, parsed);
}

class NonBlockingCall : public testing::Test {
 protected:
  bool answers_at_once(std::string_view body, RpcHeaders headers = {},
                       RpcTransport transport = {}) const {
    return place_of(state_, headers, transport, body) == CallPlace::IoThread;
  }

  AppState state_;
};

TEST_F(NonBlockingCall, OnlyCheapBuiltInsQualify) {
  EXPECT_TRUE(answers_at_once(R"({"id":1,"method":"system.ping"})"));
  EXPECT_TRUE(answers_at_once(R"({"id":1,"method":"rpc.health","params":null})"));
  EXPECT_FALSE(answers_at_once(R"({"id":1,"method":"system.metrics"})"));
  EXPECT_FALSE(answers_at_once(R"({"id":1,"method":"message.send","content":"system.ping"})"));
  EXPECT_FALSE(answers_at_once(R"({"id":1,"method":"system.ping")"));
}

TEST_F(NonBlockingCall, DevModeCallerIsLookedUpOnThePool) {
  state_.dev_mode = true;
  EXPECT_FALSE(answers_at_once(R"({"method":"system.ping","params":{"caller_id":1}})"));
  EXPECT_TRUE(answers_at_once(R"({"method":"system.ping","params":{}})"));
  // In dev mode the proxy header is ignored, so it needs no look-up.
  EXPECT_TRUE(answers_at_once(R"({"method":"system.ping"})", {"alice@orvo.test", {}, {}}));
}

TEST_F(NonBlockingCall, ProxyModeCallerMustBeCached) {
  const RpcHeaders alice{"alice@orvo.test", {}, {}};
  const std::string ping = R"({"method":"system.ping"})";
  EXPECT_FALSE(answers_at_once(ping, alice));
  state_.header_identity_cache.insert("alice@orvo.test", {1, CallerRole::Customer},
                                      state_.header_identity_cache.generation());
  EXPECT_TRUE(answers_at_once(ping, alice));
  // The header means nothing on the TCP listener; an unfiltered peer is looked up instead.
  net::SocketAddress peer;
  peer.is_v6 = true;
  peer.v6[15] = 1;
  EXPECT_FALSE(answers_at_once(ping, alice, {false, peer}));
  state_.peer_identity_cache.insert(peer.v6, {2, CallerRole::Customer},
                                    state_.peer_identity_cache.generation());
  EXPECT_TRUE(answers_at_once(ping, alice, {false, peer}));
}

// Common reads try the I/O thread first and other reads run apart from writes; anything that
// is not plainly one read call goes with the writes.
TEST_F(NonBlockingCall, PlacesEachCallByWhatItMayWaitFor) {
  const std::string upload_padding(20000, 'x');
  const std::vector<std::pair<std::string, CallPlace>> cases{
      {R"({"jsonrpc":"2.0","id":1,"method":"message.list","params":{"channel_id":1}})",
       CallPlace::IoThreadFirst},
      {R"({"jsonrpc":"2.0","id":1,"method":"read.unread_counts","params":{}})",
       CallPlace::PoolRead},
      {R"({"jsonrpc":"2.0","id":1,"method":"user.list","params":{}})", CallPlace::PoolRead},
      {R"({"jsonrpc":"2.0","id":1,"method":"typing.relay","params":{}})", CallPlace::IoThreadFirst},
      {R"({"jsonrpc":"2.0","id":1,"method":"message.search","params":{}})", CallPlace::PoolRead},
      {R"({"jsonrpc":"2.0","id":1,"method":"message.send","params":{}})", CallPlace::PoolWrite},
      {R"({"jsonrpc":"2.0","id":1,"method":"read.mark","params":{}})", CallPlace::PoolWrite},
      // A second name keeps its own placement: this one is not tried without waiting.
      {R"({"jsonrpc":"2.0","id":1,"method":"comment.get","params":{}})", CallPlace::PoolRead},
      // Names outside the table go by their verb, and none is answered outright.
      {R"({"jsonrpc":"2.0","id":1,"method":"nosuch.get","params":{}})", CallPlace::PoolRead},
      {R"({"jsonrpc":"2.0","id":1,"method":"System.Ping"})", CallPlace::PoolWrite},
      {R"({"jsonrpc":"2.0","id":1,"method":"rpc.health "})", CallPlace::PoolWrite},
      {R"({"jsonrpc":"2.0","id":1,"params":{}})", CallPlace::PoolWrite},
      {R"([{"jsonrpc":"2.0","id":1,"method":"message.list"}])", CallPlace::PoolWrite},
      {R"({"jsonrpc":"2.0","method":"message.list")", CallPlace::PoolWrite},
      {R"({"jsonrpc":"2.0","id":1,"method":"message.get","params":{"pad":")" + upload_padding +
           R"("}})",
       CallPlace::PoolWrite},
  };
  for (const auto& [body, place] : cases) {
    SCOPED_TRACE(body.substr(0, 80));
    EXPECT_EQ(place_of(state_, {}, {}, body), place);
  }
}

TEST_F(NonBlockingCall, AReadFromAnUncachedCallerGoesToThePool) {
  const RpcHeaders alice{"alice@orvo.test", {}, {}};
  const std::string list = R"({"method":"message.list","params":{"channel_id":1}})";
  EXPECT_EQ(place_of(state_, alice, {}, list), CallPlace::PoolRead);
  state_.header_identity_cache.insert("alice@orvo.test", {1, CallerRole::Customer},
                                      state_.header_identity_cache.generation());
  EXPECT_EQ(place_of(state_, alice, {}, list), CallPlace::IoThreadFirst);
  // The development user picker reads its caller, which a wait-free attempt may do.
  state_.dev_mode = true;
  EXPECT_EQ(place_of(state_, {}, {}, R"({"method":"message.get","params":{"caller_id":2}})"),
            CallPlace::IoThreadFirst);
}

}  // namespace
}  // namespace orvo
