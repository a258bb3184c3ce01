// The development seed: the exact rows it writes, when it stays away, and that a failure
// leaves nothing behind.

#include <algorithm>
#include <cctype>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "db/db.hpp"
#include "helpers.hpp"
#include "server_process.hpp"
#include "tables/users.hpp"
#include "tables/workspaces.hpp"

namespace orvo::test {
namespace {

using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::MatchesRegex;
using ::testing::SizeIs;

// The seed is checked in the file itself: its exact columns and the stored text byte for byte,
// and the tables it leaves empty, most of which no store counts.
json rows(SQLite::Database& db, const std::string& sql) {
  return query_rows(db, sql);
}

// The ids of every user, and of every workspace, in id order.
json user_ids(const ServerProcess& server) {
  json ids = json::array();
  for (const auto& user : store::users::list(*db::open_reader(server.database()))) {
    ids.push_back(*user.id);
  }
  // Sorted here so that the callers' comparisons do not depend on the order in which the store
  // lists its rows.
  std::sort(ids.begin(), ids.end());
  return ids;
}
json workspace_ids(const ServerProcess& server) {
  // Starts as an empty array, not null: with no workspaces the result must equal json::array(),
  // which a null does not.
  json ids = json::array();
  for (const auto& workspace : store::workspaces::list(*db::open_reader(server.database()))) {
    ids.push_back(*workspace.id);
  }
  std::sort(ids.begin(), ids.end());
  return ids;
}

// Checks one complete seed whose first user has id `first`, against workspace and channel `ws`
// and `ch`; stored JSON must be byte-for-byte the compact, key-sorted form.
void expect_seed(SQLite::Database& db, std::int64_t first, std::int64_t ws, std::int64_t ch) {
  const std::string first_id = std::to_string(first);
  // The first user's time serves as the reference for the whole seed: every other created_at,
  // updated_at and joined_at below must equal it, so one timestamp has to be used throughout.
  const json created = rows(db, "SELECT created_at FROM users WHERE id = " + first_id);
  // A failed ASSERT leaves only this helper, not the test that called it.
  ASSERT_THAT(created, SizeIs(1));
  const std::string now = created[0][0];
  EXPECT_THAT(now, MatchesRegex(R"([0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2})"));

  const std::vector<std::string> names{"Alice", "Bob", "Carol", "Dave"};
  // Starting at `first` picks out the seed under test, and the size check then also proves that no
  // user follows its four.
  const json users = rows(db,
                          "SELECT id, email, alias, external_id, data, created_at, role FROM users "
                          "WHERE id >= " +
                              first_id + " ORDER BY id");
  ASSERT_THAT(users, SizeIs(4));
  for (std::size_t i = 0; i < names.size(); ++i) {
    SCOPED_TRACE(names[i]);
    // With `first` = 5, Alice gets 5 and Dave, at i = 3, gets 8.
    const std::int64_t id = first + static_cast<std::int64_t>(i);
    // The name with its first letter in lower case starts the address, which is expected as both
    // email and external id.
    std::string address = names[i] + "@orvo.test";
    address[0] = static_cast<char>(std::tolower(address[0]));
    // The order of keys written here does not matter: nlohmann::json keeps them sorted, and dump()
    // without arguments adds no whitespace, which gives the exact text the column must hold.
    const json record{{"id", id},           {"name", names[i]},       {"email", address},
                      {"alias", names[i]},  {"external_id", address}, {"avatar_url", ""},
                      {"color", "#3b82f6"}, {"status", "offline"},    {"status_text", ""},
                      {"created_at", now}};
    // The role is checked as a column only; the stored record does not carry it.
    EXPECT_EQ(users[i], json({id, address, names[i], address, record.dump(), now, "customer"}));
  }

  const json workspace{
      {"id", ws},         {"name", "General"}, {"description", "Default workspace (dev seed)"},
      {"avatar_url", ""}, {"created_at", now}, {"updated_at", now}};
  EXPECT_EQ(rows(db, "SELECT id, name, data, created_at FROM workspaces WHERE id = " +
                         std::to_string(ws)),
            json::array({json{ws, "General", workspace.dump(), now}}));

  // The creator is the first user of this seed, and archived_at is stored as an explicit null
  // rather than left out.
  const json channel{{"id", ch},
                     {"workspace_id", ws},
                     {"name", "general"},
                     {"description", "General discussion (dev seed)"},
                     {"kind", "channel"},
                     {"is_private", false},
                     {"created_by", first},
                     {"created_at", now},
                     {"updated_at", now},
                     {"archived_at", nullptr}};
  EXPECT_EQ(rows(db, "SELECT id, workspace_id, data, created_at FROM channels WHERE id = " +
                         std::to_string(ch)),
            json::array({json{ch, ws, channel.dump(), now}}));

  json workspace_members = json::array();
  json channel_members = json::array();
  for (std::int64_t id = first; id < first + 4; ++id) {
    // Everybody is a plain member of the workspace, the first user included; only the channel
    // makes that user an admin. This record leaves out both ids, while the channel's record
    // repeats them.
    workspace_members.push_back({ws, id, json{{"joined_at", now}, {"role", "member"}}.dump()});
    channel_members.push_back({ch, id,
                               json{{"channel_id", ch},
                                    {"user_id", id},
                                    {"role", id == first ? "admin" : "member"},
                                    {"muted", false},
                                    {"joined_at", now}}
                                   .dump()});
  }
  EXPECT_EQ(rows(db,
                 "SELECT workspace_id, user_id, data FROM workspace_members "
                 "WHERE workspace_id = " +
                     std::to_string(ws) + " ORDER BY user_id"),
            workspace_members);
  EXPECT_EQ(rows(db,
                 "SELECT channel_id, user_id, data FROM channel_members "
                 "WHERE channel_id = " +
                     std::to_string(ch) + " ORDER BY user_id"),
            channel_members);
}

TEST(DevSeed, FillsAnEmptyDatabase) {
  ServerProcess server(dev_with_fixtures());
  auto db = open_db(server.database());
  // In a new database users, workspaces and channels all start counting at 1.
  expect_seed(db, 1, 1, 1);
  // No audit rows, groups or rights come with the fixtures.
  for (const std::string table : {"activity_log", "groups", "group_members", "group_rights",
                                  "messages", "documents", "device_bindings"}) {
    // A count comes back as one row with one column, hence the nested array.
    EXPECT_EQ(rows(db, "SELECT COUNT(*) FROM " + table), json::parse("[[0]]")) << table;
  }
  const auto done = log_lines(server.stdout_text(), {" INFO ", "dev-seed", "users=4"});
  ASSERT_THAT(done, SizeIs(1)) << server.stdout_text();
  EXPECT_THAT(done[0], HasSubstr("workspace_id=1"));
  EXPECT_THAT(done[0], HasSubstr("channel_id=1"));

  // The same totals as the server itself reports them, beside the rows read straight from the
  // file.
  const auto metrics = server.call("system.metrics")["result"];
  EXPECT_EQ(metrics["users"], 4);
  EXPECT_EQ(metrics["workspaces"], 1);
  EXPECT_EQ(metrics["channels"], 1);
}

TEST(DevSeed, RestartLeavesTheDatabaseAlone) {
  TempDir dir;
  json before;
  {
    // The inner block ends this server before the next one starts in the same directory. The
    // database handle, declared after it, is closed first.
    ServerProcess server(dev_with_fixtures(), &dir);
    auto db = open_db(server.database());
    before = snapshot(db);
  }
  ServerProcess server(dev_with_fixtures(), &dir);
  EXPECT_THAT(
      log_lines(
          server.stdout_text(),
          {" INFO ", "dev-seed: users table non-empty, skipping seed (this is normal on restart)",
           "existing=4"}),
      SizeIs(1))
      << server.stdout_text();
  auto db = open_db(server.database());
  // Equal snapshots show that the second start added and changed nothing, which the log line alone
  // would not prove.
  EXPECT_EQ(snapshot(db), before);
}

TEST(DevSeed, AnyExistingUserPreventsTheSeed) {
  TempDir dir;
  {
    // Started without the fixtures, so the one user added below is all that the next start finds.
    ServerProcess plain({}, &dir);
    add_user(plain, "me@x.io");
  }
  ServerProcess server(dev_with_fixtures(), &dir);
  EXPECT_THAT(log_lines(server.stdout_text(), {"skipping seed", "existing=1"}), SizeIs(1));
  EXPECT_EQ(user_ids(server), json::array({1}));
  // The seed is skipped as a whole: one user is enough to keep the workspace away too.
  EXPECT_EQ(workspace_ids(server), json::array());
}

TEST(DevSeed, SeedsAgainAfterEveryUserWasDeletedWithFreshIds) {
  TempDir dir;
  {
    ServerProcess server(dev_with_fixtures(), &dir);
    auto conn = store_conn(server.database());
    for (const auto& user : store::users::list(*conn)) {
      EXPECT_TRUE(store::users::remove(*conn, *user.id));
    }
  }
  ServerProcess server(dev_with_fixtures(), &dir);
  // Ids 1 to 4 are not handed out again, so a number that still names a deleted user, such as the
  // creator of the first channel, cannot come to mean a new one.
  EXPECT_EQ(user_ids(server), json::parse("[5,6,7,8]"));
  auto db = open_db(server.database());
  // Users start at 5, but the workspace and the channel at 2, as the first run made only one of
  // each.
  expect_seed(db, 5, 2, 2);
  // The first seed's workspace and channel stay; nothing removes them.
  EXPECT_EQ(workspace_ids(server), json::parse("[1,2]"));
  EXPECT_EQ(rows(db, "SELECT id FROM channels ORDER BY id"), json::parse("[[1],[2]]"));
}

TEST(DevSeed, FailureLeavesNoPartOfTheSeed) {
  TempDir dir;
  {
    // A first run creates the tables, since the trigger needs an existing channels table, and
    // leaves users empty so that the next start tries to seed.
    ServerProcess plain({}, &dir);
    auto db = open_db(plain.database());
    // The trigger is stored in the database file and so outlives this server. In SQLite, ABORT
    // undoes only the failing statement and keeps the transaction open, so rows inserted before it
    // disappear only if the server rolls the whole seed back.
    db.exec(
        "CREATE TRIGGER no_channels BEFORE INSERT ON channels "
        "BEGIN SELECT RAISE(ABORT, 'no channels today'); END");
  }
  ServerOptions options = dev_with_fixtures();
  // This server is expected to exit during start-up, so the test must not wait for it to become
  // ready.
  options.wait_ready = false;
  ServerProcess server(options, &dir);
  EXPECT_EQ(server.wait_exit(), 1);
  // The error names the step that failed, and the next check looks for SQLite's own reason, here
  // the trigger's message.
  EXPECT_THAT(server.stderr_text(), HasSubstr("seed: insert channel"));
  EXPECT_THAT(server.stderr_text(), HasSubstr("no channels today"));
  EXPECT_FALSE(std::filesystem::exists(server.rpc_socket()));

  // Opened only after the process has exited, so the counts show what the failed start finally
  // left in the file.
  auto db = open_db(server.database());
  for (const std::string table : {"users", "workspaces", "workspace_members", "channels"}) {
    EXPECT_EQ(rows(db, "SELECT COUNT(*) FROM " + table), json::parse("[[0]]")) << table;
  }
  // The failure is told on stderr alone; stdout must not hold a line that could pass for a
  // finished or skipped seed.
  EXPECT_THAT(log_lines(server.stdout_text(), {"dev-seed"}), IsEmpty());
}

}  // namespace
}  // namespace orvo::test
