// What each method's row tells the pipeline: the budget its calls spend from and whether they
// may be answered on an I/O thread. Names outside the table are classed by their verb.

#include <map>
#include <string_view>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "await_result.hpp"
#include "handler_fixture.hpp"
#include "pipeline/method_table.hpp"
#include "pipeline/pipeline.hpp"
#include "rate_limit/rate_class.hpp"

namespace orvo::test {
namespace {

using nlohmann::json;

TEST(MethodFlags, EveryRateClassIsTheVerbRules) {
  for (const std::string_view name : method_names()) {
    EXPECT_EQ(find_method(name)->rate, classify_method(name)) << name;
  }
}

// Calls answered outright or tried without waiting first; every other method waits on a pool.
TEST(MethodFlags, OnlyTheseCallsAreTriedWithoutWaiting) {
  const std::map<std::string_view, Waiting> expected{
      {"system.ping", Waiting::NonBlocking}, {"rpc.health", Waiting::NonBlocking},
      {"message.list", Waiting::WaitFree},   {"comment.list", Waiting::WaitFree},
      {"message.get", Waiting::WaitFree},    {"thread.list", Waiting::WaitFree},
      {"thread.replies", Waiting::WaitFree}, {"channel.list", Waiting::WaitFree},
      {"channel.get", Waiting::WaitFree},    {"typing.relay", Waiting::WaitFree},
      {"user.get", Waiting::WaitFree},
  };
  for (const auto& [name, waiting] : expected) EXPECT_NE(find_method(name), nullptr) << name;
  for (const std::string_view name : method_names()) {
    const Method& method = *find_method(name);
    const auto listed = expected.find(name);
    EXPECT_EQ(method.waiting, listed == expected.end() ? Waiting::Allowed : listed->second) << name;
    // An attempt that gives up runs again: it must not have written anything.
    EXPECT_TRUE(method.reads_only || method.waiting == Waiting::Allowed) << name;
    // A call on an I/O thread must not suspend there: its handler is a plain function.
    EXPECT_TRUE(method.waiting == Waiting::Allowed || method.handler.async == nullptr) << name;
  }
}

// A handler that only reads is a plain function; one that waits for a commit or for the file
// pool is a coroutine, so that no call holds a thread while it waits.
TEST(MethodFlags, HandlersThatWriteAreCoroutines) {
  for (const std::string_view name : method_names()) {
    const Method& method = *find_method(name);
    if (!method.reads_only) {
      EXPECT_NE(method.handler.async, nullptr) << name;
    }
  }
}

// Proxy mode with Alice in the identity cache, her read budget spent.
class RateClassOfCalls : public HandlerTest {
 protected:
  void SetUp() override {
    HandlerTest::SetUp();
    state_.header_identity_cache.insert(kAlice, {1, CallerRole::Customer},
                                        state_.header_identity_cache.generation());
    for (int used = 0; used < 600; ++used) {
      ASSERT_FALSE(state_.rate_limiter.check_class(1, RateClass::Read));
    }
  }

  // The error code of the call, or 0 when it succeeds.
  int code_of(json body) {
    RpcAttempt attempt;
    const json answer =
        json::parse(await_result(handle_rpc(state_, {kAlice, {}, {}}, {}, body, 0, attempt)));
    return answer.contains("error") ? answer["error"]["code"].get<int>() : 0;
  }

  static constexpr const char* kAlice = "alice@orvo.test";
};

TEST_F(RateClassOfCalls, ReadsAreRefusedAndOtherCallsPass) {
  constexpr int kRateLimited = -32005;
  constexpr int kMethodNotFound = -32601;
  constexpr int kInvalidRequest = -32600;
  const std::vector<std::pair<json, int>> cases{
      {{{"method", "rpc.health"}}, kRateLimited},
      {{{"method", "comment.search"}, {"params", {{"query", "x"}}}}, kRateLimited},
      {{{"method", "system.ping"}}, 0},
      {{{"method", "channel.find_dm"}, {"params", {{"user_a", 1}, {"user_b", 2}}}}, 0},
      {{{"method", "typing.relay"}, {"params", {{"channel_id", 1}, {"kind", "stop"}}}}, 0},
      // Unknown names spend from the budget their verb names.
      {{{"method", "nosuch.list"}}, kRateLimited},
      {{{"method", "System.Ping"}}, kMethodNotFound},
      {{{"method", "user.GET"}}, kMethodNotFound},
      {{{"params", json::object()}}, kInvalidRequest},
  };
  for (const auto& [body, code] : cases) {
    json call = body;
    call["jsonrpc"] = "2.0";
    call["id"] = 1;
    EXPECT_EQ(code_of(call), code) << body.dump();
  }
}

}  // namespace
}  // namespace orvo::test
