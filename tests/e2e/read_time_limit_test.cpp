// The read time limit comes from its option or its environment variable: a slow read is refused
// under a tiny limit and answered under a generous one.

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "db/transaction.hpp"
#include "helpers.hpp"
#include "server_process.hpp"
#include "tables/users.hpp"

namespace orvo::test {
namespace {

using nlohmann::json;

// Listing this many users takes far longer than a millisecond. Each is a copy of the first
// seeded user under names of its own.
void add_many_users(const std::filesystem::path& database) {
  auto conn = store_conn(database);
  db::Transaction transaction(*conn);
  const auto first = store::users::get_record(*conn, 1);
  for (int i = 1; i <= 50000; ++i) {
    const std::string name = "u" + std::to_string(i);
    auto user = first;
    user.email = name + "@orvo.test";
    user.alias = name;
    user.name = name;
    user.external_id = *user.email;
    store::users::create(*conn, user);
  }
  transaction.commit();
}

struct LimitCase {
  const char* name;
  std::vector<std::string> args;
  std::map<std::string, std::optional<std::string>> env;
  bool refused;
};

TEST(ReadTimeLimit, TheOptionOrItsVariableSetsTheLimit) {
  TempDir dir;
  {
    const ServerProcess seed(ServerOptions{{"--auth-mode", "dev", "--seed-dev-users"}, {}, true},
                             &dir);
    add_many_users(seed.database());
  }
  const std::vector<LimitCase> cases{
      {"option", {"--auth-mode", "dev", "--read-time-limit-ms", "1"}, {}, true},
      {"variable", {"--auth-mode", "dev"}, {{"ORVO_RODUZORIRI_READ_TIME_LIMIT_MS", "1"}}, true},
      {"option over variable",
       {"--auth-mode", "dev", "--read-time-limit-ms", "600000"},
       {{"ORVO_RODUZORIRI_READ_TIME_LIMIT_MS", "1"}},
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ServerProcess server(ServerOptions{c.args, c.env, true}, &dir);
    const json answer = server.call("user.list", {{"caller_id", 1}});
    if (c.refused) {
      EXPECT_EQ(answer["error"]["code"], -32603) << answer.dump();
      EXPECT_TRUE(server.wait_for_log("read exceeded 1 ms rpc.method=user.list"))
          << server.stdout_text();
    } else {
      ASSERT_TRUE(answer.contains("result")) << answer.dump();
      EXPECT_EQ(answer["result"].size(), 50004U);
    }
  }
}

TEST(ReadTimeLimit, ALimitThatIsNotAPositiveNumberEndsStartUp) {
  for (const char* limit : {"0", "-5", "soon"}) {
    SCOPED_TRACE(limit);
    ServerProcess server(
        ServerOptions{{"--auth-mode", "dev", "--read-time-limit-ms", limit}, {}, false});
    EXPECT_NE(server.wait_exit(), 0);
  }
}

}  // namespace
}  // namespace orvo::test
