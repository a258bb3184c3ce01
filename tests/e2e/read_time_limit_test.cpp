// The read time limit comes from its option or its environment variable: a slow read is refused
// under a tiny limit and answered under a generous one.

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "helpers.hpp"
#include "server_process.hpp"

namespace orvo::test {
namespace {

using nlohmann::json;

// Listing this many users takes far longer than a millisecond.
void add_many_users(const std::filesystem::path& database) {
  auto db = open_db(database);
  db.exec(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 50000) "
      "INSERT INTO users (email, alias, data) SELECT 'u' || i || '@orvo.test', 'u' || i, "
      "json_set(data, '$.id', 4 + i, '$.email', 'u' || i || '@orvo.test', '$.alias', 'u' || i, "
      "'$.name', 'u' || i, '$.external_id', 'u' || i || '@orvo.test') "
      "FROM n, (SELECT data FROM users WHERE id = 1)");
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
