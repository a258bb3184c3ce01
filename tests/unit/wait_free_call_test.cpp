// A call tried first on an I/O thread and moved to a pool when it would wait is one call: its
// answer is the pool's, and it is counted and pays its rate limit once.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "handler_fixture.hpp"
#include "rpc/pipeline.hpp"

namespace orvo::test {
namespace {

using nlohmann::json;

// Proxy mode, with the caller already in the identity cache: settling it needs no database, so a
// call that gives up does so in its handler, after its rate limit.
class WaitFreeCallTest : public HandlerTest {
 protected:
  void SetUp() override {
    HandlerTest::SetUp();
    state_.header_identity_cache.insert(kAlice, {1, CallerRole::Customer},
                                        state_.header_identity_cache.generation());
  }

  static json list_call() {
    return json{
        {"jsonrpc", "2.0"}, {"id", 7}, {"method", "message.list"}, {"params", {{"channel_id", 1}}}};
  }

  std::string on_pool(RpcAttempt& attempt) {
    return handle_rpc(state_, alice_, {}, list_call(), attempt);
  }

  std::optional<std::string> without_waiting(RpcAttempt& attempt) {
    return handle_rpc_without_waiting(state_, alice_, {}, list_call(), attempt,
                                      std::chrono::seconds(60));
  }

  static constexpr const char* kAlice = "alice@orvo.test";
  const RpcHeaders alice_{kAlice, {}, {}};
};

TEST_F(WaitFreeCallTest, AMovedCallIsAnsweredCountedAndLimitedOnce) {
  // All but one of the caller's read budget, so that paying twice would refuse the call.
  for (int used = 1; used < 600; ++used) {
    ASSERT_FALSE(state_.rate_limiter.check_method(1, "message.list"));
  }
  RpcAttempt moved;
  // A fresh server has no idle reader connection: the attempt must give up, not open one.
  ASSERT_FALSE(without_waiting(moved));
  EXPECT_EQ(state_.rpc_calls_total.load(), 0U);
  const json answer = json::parse(on_pool(moved));
  EXPECT_EQ(answer["id"], 7);
  EXPECT_TRUE(answer["result"].is_array()) << answer.dump();
  EXPECT_EQ(state_.rpc_calls_total.load(), 1U);

  // The budget is spent; the next call, answered at once now that a connection is idle, is
  // refused without being moved.
  RpcAttempt next;
  const auto refused = without_waiting(next);
  ASSERT_TRUE(refused);
  EXPECT_EQ(json::parse(*refused)["error"]["data"].contains("retry_after_ms"), true) << *refused;
  EXPECT_EQ(state_.rpc_calls_total.load(), 2U);
  EXPECT_EQ(state_.rpc_errors_total.load(), 1U);
}

TEST_F(WaitFreeCallTest, AnAnswerWithoutWaitingIsThePoolsAnswer) {
  RpcAttempt warm;
  const std::string answered_on_pool = on_pool(warm);
  RpcAttempt quick;
  const auto at_once = without_waiting(quick);
  ASSERT_TRUE(at_once);
  EXPECT_EQ(*at_once, answered_on_pool);
}

}  // namespace
}  // namespace orvo::test
