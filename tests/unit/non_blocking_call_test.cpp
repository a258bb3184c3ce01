// Which calls may be answered on an I/O thread, and which run with the reads: the outline read
// from the raw body must agree with the parsed document, a call whose caller needs the database
// must take a pool (or, for a read, at least try without waiting), and only plain read calls may
// take the readers' pool.

#include <gtest/gtest.h>

#include "rpc/call_outline.hpp"
#include "rpc/pipeline.hpp"
#include "state/app_state.hpp"

namespace orvo {
namespace {

struct OutlineCase {
  const char* body;
  bool readable;
  std::optional<std::string> method;
  bool names_caller;
};

TEST(CallOutline, AgreesWithTheParsedDocument) {
  const std::vector<OutlineCase> cases{
      {R"({"jsonrpc":"2.0","id":1,"method":"system.ping"})", true, "system.ping", false},
      {R"({"method":"system.ping","params":{"caller_id":3}})", true, "system.ping", true},
      {R"({"method":"system.ping","params":{"caller_id":0}})", true, "system.ping", true},
      {R"({"method":"system.ping","params":{"caller_id":-1}})", true, "system.ping", false},
      {R"({"method":"system.ping","params":{"caller_id":1.0}})", true, "system.ping", false},
      {R"({"method":"system.ping","params":{"caller_id":"3"}})", true, "system.ping", false},
      {R"({"method":"system.ping","params":{"x":{"caller_id":3}}})", true, "system.ping", false},
      {R"({"method":"system.ping","params":[{"caller_id":3}]})", true, "system.ping", false},
      {R"({"params":{"method":"message.send"},"method":"system.ping"})", true, "system.ping",
       false},
      // The last of duplicate members counts.
      {R"({"method":"system.ping","method":"message.send"})", true, "message.send", false},
      {R"({"method":"system.ping","method":5})", true, std::nullopt, false},
      {R"({"method":"system.ping","params":{"caller_id":3},"params":{}})", true, "system.ping",
       false},
      {R"({"method":"system.ping","params":{"caller_id":3,"caller_id":null}})", true, "system.ping",
       false},
      {R"({"method":{"name":"system.ping"}})", true, std::nullopt, false},
      {R"([{"method":"system.ping"}])", false, std::nullopt, false},
      {R"("system.ping")", false, std::nullopt, false},
      {R"({"method":"system.ping"} x)", false, std::nullopt, false},
      {R"({"method":"system.ping","params":[[[[[[[[[[]]]]]]]]]]})", false, std::nullopt, false},
  };
  for (const auto& c : cases) {
    const auto outline = read_call_outline(c.body, 8);
    ASSERT_EQ(outline.has_value(), c.readable) << c.body;
    if (!outline) continue;
    EXPECT_EQ(outline->method, c.method) << c.body;
    EXPECT_EQ(outline->names_caller, c.names_caller) << c.body;
  }
}

class NonBlockingCall : public testing::Test {
 protected:
  bool answers_at_once(std::string_view body, RpcHeaders headers = {},
                       RpcTransport transport = {}) const {
    return place_call(state_, headers, transport, body) == CallPlace::IoThread;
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
      {R"({"jsonrpc":"2.0","id":1,"method":"read.unread_counts","params":{}})", CallPlace::Readers},
      {R"({"jsonrpc":"2.0","id":1,"method":"user.list","params":{}})", CallPlace::Readers},
      {R"({"jsonrpc":"2.0","id":1,"method":"typing.relay","params":{}})", CallPlace::IoThreadFirst},
      {R"({"jsonrpc":"2.0","id":1,"method":"message.search","params":{}})", CallPlace::Readers},
      {R"({"jsonrpc":"2.0","id":1,"method":"message.send","params":{}})", CallPlace::Writers},
      {R"({"jsonrpc":"2.0","id":1,"method":"read.mark","params":{}})", CallPlace::Writers},
      // A second name keeps its own placement: this one is not tried without waiting.
      {R"({"jsonrpc":"2.0","id":1,"method":"comment.get","params":{}})", CallPlace::Readers},
      // Names outside the table go by their verb, and none is answered outright.
      {R"({"jsonrpc":"2.0","id":1,"method":"nosuch.get","params":{}})", CallPlace::Readers},
      {R"({"jsonrpc":"2.0","id":1,"method":"System.Ping"})", CallPlace::Writers},
      {R"({"jsonrpc":"2.0","id":1,"method":"rpc.health "})", CallPlace::Writers},
      {R"({"jsonrpc":"2.0","id":1,"params":{}})", CallPlace::Writers},
      {R"([{"jsonrpc":"2.0","id":1,"method":"message.list"}])", CallPlace::Writers},
      {R"({"jsonrpc":"2.0","method":"message.list")", CallPlace::Writers},
      {R"({"jsonrpc":"2.0","id":1,"method":"message.get","params":{"pad":")" + upload_padding +
           R"("}})",
       CallPlace::Writers},
  };
  for (const auto& [body, place] : cases) {
    SCOPED_TRACE(body.substr(0, 80));
    EXPECT_EQ(place_call(state_, {}, {}, body), place);
  }
}

TEST_F(NonBlockingCall, AReadFromAnUncachedCallerGoesToThePool) {
  const RpcHeaders alice{"alice@orvo.test", {}, {}};
  const std::string list = R"({"method":"message.list","params":{"channel_id":1}})";
  EXPECT_EQ(place_call(state_, alice, {}, list), CallPlace::Readers);
  state_.header_identity_cache.insert("alice@orvo.test", {1, CallerRole::Customer},
                                      state_.header_identity_cache.generation());
  EXPECT_EQ(place_call(state_, alice, {}, list), CallPlace::IoThreadFirst);
  // The development user picker reads its caller, which a wait-free attempt may do.
  state_.dev_mode = true;
  EXPECT_EQ(place_call(state_, {}, {}, R"({"method":"message.get","params":{"caller_id":2}})"),
            CallPlace::IoThreadFirst);
}

}  // namespace
}  // namespace orvo
