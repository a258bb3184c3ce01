// The server's own methods over the seeded fixtures: the row counts of system.metrics.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tables/groups.hpp"
#include "tables/messages.hpp"
#include "unit/handler_fixture.hpp"

namespace orvo {
namespace {

using nlohmann::json;

using BuiltinHandlers = test::HandlerTest;

TEST_F(BuiltinHandlers, MetricsCountTheRowsOfTheMainTables) {
  {
    auto conn = state_.db->lock();
    for (const std::int64_t author : {1, 2}) {
      store::Message message;
      message.channel_id = 1;
      message.user_id = author;
      store::messages::create(*conn, message);
    }
    store::Group group;
    group.name = "g";
    store::groups::create(*conn, group);
  }
  json metrics = call("system.metrics", json::object(), std::nullopt);
  for (const auto* key : {"rpc_calls_total", "rpc_errors_total", "avg_latency_ms", "uptime_secs"}) {
    EXPECT_TRUE(metrics.contains(key)) << key;
    metrics.erase(key);
  }
  EXPECT_EQ(metrics, (json{{"workspaces", 1},
                           {"users", 4},
                           {"channels", 1},
                           {"messages", 2},
                           {"documents", 0},
                           {"groups", 1}}));
}

// A table that cannot be counted ends the call; no partial counts are answered.
TEST_F(BuiltinHandlers, MetricsFailWhenATableCannotBeCounted) {
  exec("DROP TABLE documents");  // only a missing table makes a count fail
  const json error = error_of("system.metrics", json::object(), std::nullopt);
  EXPECT_EQ(error["code"], -32603);
  EXPECT_EQ(error["message"], "Internal error — please retry or contact support");
}

}  // namespace
}  // namespace orvo
