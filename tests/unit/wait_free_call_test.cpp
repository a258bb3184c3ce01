// A call tried first on an I/O thread and moved to a pool when it would wait is one call: its
// answer is the pool's, it is counted and pays its rate limit once, and what it publishes is
// published once.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "await_result.hpp"
#include "db/transaction.hpp"
#include "handler_fixture.hpp"
#include "pipeline/pipeline.hpp"
#include "tables/channels.hpp"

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
    return await_result(handle_rpc(state_, alice_, {}, list_call(), 0, attempt));
  }

  std::optional<std::string> without_waiting(RpcAttempt& attempt) {
    return await_result(handle_rpc_without_waiting(state_, alice_, {}, list_call(), 0, attempt,
                                                   std::chrono::seconds(60)));
  }

  static constexpr const char* kAlice = "alice@orvo.test";
  const RpcHeaders alice_{kAlice, {}, {}};
};

TEST_F(WaitFreeCallTest, AMovedCallIsAnsweredCountedAndLimitedOnce) {
  // All but one of the caller's read budget, so that paying twice would refuse the call.
  for (int used = 1; used < 600; ++used) {
    ASSERT_FALSE(state_.rate_limiter.check_class(1, RateClass::Read));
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

// The relay reads its audience inside the fan-out, which turns a failed read into a dropped
// event and an error line: a read that gave up there must do neither, and the relay run again
// publishes once.
TEST_F(WaitFreeCallTest, ARelayWhoseAudienceReadGaveUpPublishesOnceWhenRunAgain) {
  // An audience long enough that reading it passes a budget of nothing.
  {
    auto conn = state_.db->lock();
    db::Transaction all(*conn);
    store::ChannelMember member;
    member.channel_id = 1;
    for (std::int64_t user = 100; user <= 3100; ++user) {
      member.user_id = user;
      store::channels::add_member(*conn, member);
    }
    all.commit();
  }
  RpcAttempt warm;
  on_pool(warm);  // leaves a reader connection idle
  const auto subscription = listen();
  const json relay{{"jsonrpc", "2.0"},
                   {"id", 8},
                   {"method", "typing.relay"},
                   {"params", {{"channel_id", 1}, {"kind", "stop"}}}};

  RpcAttempt attempt;
  testing::internal::CaptureStdout();
  const auto quick = await_result(
      handle_rpc_without_waiting(state_, alice_, {}, relay, 0, attempt, std::chrono::seconds(0)));
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  ASSERT_FALSE(quick);
  EXPECT_TRUE(frames(*subscription).empty());

  const json answer = json::parse(await_result(handle_rpc(state_, alice_, {}, relay, 0, attempt)));
  EXPECT_EQ(answer["result"]["ok"], true) << answer.dump();
  const auto published = frames(*subscription);
  ASSERT_EQ(published.size(), 1U);
  EXPECT_EQ(json::parse(published[0])["recipients"].size(), 3005U);
}

// Whatever a handler does after its attempt gave up, nothing of it goes out.
TEST_F(WaitFreeCallTest, NothingIsPublishedOnceTheAttemptGaveUp) {
  RpcAttempt warm;
  on_pool(warm);  // leaves a reader connection idle
  const auto subscription = listen();
  const db::WaitFreeAttempt attempt(std::chrono::seconds(60));
  {
    const db::ReadGuard held = state_.db->read();
    EXPECT_ANY_THROW(state_.db->read());  // a second connection would have to be opened
  }
  ASSERT_TRUE(attempt.gave_up());
  // The relay's own read still succeeds, and its event would go to the channel.
  EXPECT_EQ(call("typing.relay", {{"channel_id", 1}, {"kind", "stop"}})["ok"], true);
  EXPECT_TRUE(frames(*subscription).empty());
}

}  // namespace
}  // namespace orvo::test
