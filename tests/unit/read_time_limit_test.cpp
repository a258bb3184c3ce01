// A call whose read runs past the read time limit fails as an internal error, says so once in
// the log with its method, and leaves the reader to serve the next call.

#include <chrono>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "await_result.hpp"
#include "db/transaction.hpp"
#include "handler_fixture.hpp"
#include "log/log.hpp"
#include "pipeline/pipeline.hpp"
#include "scoped_env.hpp"
#include "tables/users.hpp"

namespace orvo::test {
namespace {

using nlohmann::json;

class ReadTimeLimitTest : public HandlerTest {
 protected:
  void SetUp() override {
    HandlerTest::SetUp();
    state_.header_identity_cache.insert(kAlice, {1, CallerRole::Customer},
                                        state_.header_identity_cache.generation());
    // Enough users that listing them takes many times the steps between deadline checks.
    {
      // Each a copy of Alice under names of its own.
      auto conn = state_.db->lock();
      db::Transaction all(*conn);
      const store::User alice = store::users::get_record(*conn, 1);
      for (int i = 1; i <= 3000; ++i) {
        store::User user = alice;
        const std::string name = "u" + std::to_string(i);
        user.email = user.external_id = name + "@orvo.test";
        user.alias = user.name = name;
        store::users::create(*conn, user);
      }
      all.commit();
    }
    env_.set("ORVO_LOG", "warn");
    log::init_from_env();
  }

  void TearDown() override {
    env_.set("ORVO_LOG", std::nullopt);
    log::init_from_env();
  }

  json list_users() {
    RpcAttempt attempt;
    const json body{
        {"jsonrpc", "2.0"}, {"id", 7}, {"method", "user.list"}, {"params", json::object()}};
    return json::parse(await_result(handle_rpc(state_, alice_, {}, body, 0, attempt)));
  }

  static std::size_t count(const std::string& text, const std::string& needle) {
    std::size_t found = 0;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) {
      ++found;
    }
    return found;
  }

  static constexpr const char* kAlice = "alice@orvo.test";
  const RpcHeaders alice_{kAlice, {}, {}};
  ScopedEnv env_;
};

TEST_F(ReadTimeLimitTest, AReadPastTheLimitFailsTheCallOnceAndTheNextCallIsAnswered) {
  // A deadline already passed at the first check: the outcome does not depend on speed.
  state_.db->set_read_time_limit(std::chrono::milliseconds(0));
  testing::internal::CaptureStdout();
  const json refused = list_users();
  const std::string logged = testing::internal::GetCapturedStdout();
  EXPECT_EQ(refused["error"]["code"], -32603) << refused.dump();
  EXPECT_FALSE(refused.contains("result"));
  // Beside it, the trace line every internal error has.
  EXPECT_EQ(count(logged, "WARN orvo_roduzoriri_server: read exceeded 0 ms rpc.method=user.list\n"),
            1U)
      << logged;

  state_.db->set_read_time_limit(std::chrono::minutes(1));
  testing::internal::CaptureStdout();
  const json answered = list_users();
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  ASSERT_TRUE(answered["result"].is_array()) << answered.dump();
  EXPECT_EQ(answered["result"].size(), 3004U);
}

}  // namespace
}  // namespace orvo::test
