// The database file as the server leaves it: the layout of a new file, the constraints the
// handlers rely on, in-place upgrades of files written by earlier versions, and idempotence.

#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "db/schema_version.hpp"
#include "domain/magic_links.hpp"
#include "helpers.hpp"
#include "server_process.hpp"
#include "tables/messages.hpp"
#include "tables/read_cursors.hpp"

namespace orvo::test {
namespace {

using nlohmann::json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsSupersetOf;
using ::testing::Not;

// The order counts, because tests compare the whole list. It is the order of a new file; a file
// upgraded from the oldest layout holds the same columns in another order, with alias behind
// created_at.
const std::vector<std::string> kCurrentUserColumns{"id",
                                                   "email",
                                                   "alias",
                                                   "data",
                                                   "created_at",
                                                   "external_id",
                                                   "role",
                                                   "status",
                                                   "magic_token_hash",
                                                   "magic_token_expires_at",
                                                   "email_verified_at",
                                                   "federated_claim"};

// The path is worked out without a ServerProcess, for tests that write the file before a server
// exists or look at it after a start that failed.
std::filesystem::path database_in(const TempDir& dir) {
  return dir.path() / "home/orvo/var/data/orvo_roduzoriri/collab.db";
}

// Writes a database file at the server's path before it first starts.
void write_old_file(const TempDir& dir, const std::string& sql) {
  // SQLite creates a missing file but not missing directories, so these have to exist before the
  // database is opened.
  const auto path = database_in(dir);
  std::filesystem::create_directories(path.parent_path());
  // The connection is local and closes on return, so the server later opens a file that nobody
  // else holds.
  SQLite::Database db(path.string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
  db.exec(sql);
}

bool message_id_not_null(SQLite::Database& db) {
  for (const auto& row : query_rows(db, "PRAGMA table_info(attachments)")) {
    if (row[1] == "message_id") return row[3] == 1;
  }
  // A missing column has to fail the test here. The false returned after it would otherwise
  // satisfy the callers that expect a nullable column.
  ADD_FAILURE() << "attachments has no message_id";
  return false;
}

// The type is pasted into the SQL text, so it must be one of sqlite_master's own words, such as
// "table" or "index". The result also holds what SQLite makes by itself, for example the helper
// tables of a full-text table, so callers look for a subset and not for equality.
std::vector<std::string> names_of(SQLite::Database& db, const std::string& type) {
  std::vector<std::string> names;
  for (const auto& row :
       query_rows(db, "SELECT name FROM sqlite_master WHERE type = '" + type + "' ORDER BY name")) {
    names.push_back(row[0]);
  }
  return names;
}

TEST(Database, NewFileHasTheCurrentLayout) {
  ServerProcess server;
  auto db = open_db(server.database());

  EXPECT_THAT(
      names_of(db, "table"),
      IsSupersetOf({"workspaces", "users", "workspace_members", "channels", "channel_members",
                    "messages", "attachments", "documents", "document_collaborators",
                    "read_cursors", "activity_log", "groups", "group_members", "group_rights",
                    "messages_fts", "device_bindings", "sign_in_tokens"}));
  EXPECT_THAT(
      names_of(db, "index"),
      IsSupersetOf({"idx_workspace_members_user", "idx_channels_workspace",
                    "idx_channel_members_user_channel", "idx_messages_channel",
                    "idx_messages_channel_id", "idx_messages_thread", "idx_messages_user",
                    "idx_attachments_message", "idx_documents_workspace", "idx_activity_workspace",
                    "idx_activity_created", "idx_groups_workspace", "idx_group_members_member",
                    "idx_group_rights_group", "idx_users_external_id", "idx_device_bindings_user",
                    "idx_sign_in_tokens_requester", "idx_sign_in_tokens_expiry"}));

  // Columns are compared exactly, unlike the table and index names above: an extra or moved column
  // fails here.
  EXPECT_EQ(column_names(db, "users"), kCurrentUserColumns);
  EXPECT_THAT(column_names(db, "messages"),
              ElementsAre("id", "channel_id", "thread_id", "user_id", "created_at", "data"));
  EXPECT_THAT(column_names(db, "device_bindings"),
              ElementsAre("ostrale_addr", "user_id", "device_label", "bound_at", "last_seen"));
  EXPECT_THAT(column_names(db, "sign_in_tokens"),
              ElementsAre("id", "token_hash", "user_id", "requester", "expires_at"));
  // The column has to accept NULL because an attachment is uploaded first and gets its message
  // only when that is sent.
  EXPECT_FALSE(message_id_not_null(db));
  // The journal mode is stored in the file, so this separate connection sees what the server set.
  // The schema version is kept in the file's header in the same way.
  EXPECT_EQ(query_rows(db, "PRAGMA journal_mode"), json::parse(R"([["wal"]])"));
  EXPECT_EQ(query_rows(db, "PRAGMA user_version"), json::array({{orvo::db::kSchemaVersion}}));
  // "table", "from" and "to" are SQL keywords and need the quotes when used as column names.
  EXPECT_EQ(query_rows(db,
                       "SELECT \"table\", \"from\", \"to\", on_delete "
                       "FROM pragma_foreign_key_list('device_bindings')"),
            json::parse(R"([["users","user_id","id","CASCADE"]])"));
  EXPECT_EQ(query_rows(db,
                       "SELECT \"table\", \"from\", \"to\", on_delete "
                       "FROM pragma_foreign_key_list('sign_in_tokens')"),
            json::parse(R"([["users","user_id","id","CASCADE"]])"));

  // Column defaults for a row that names only its data.
  db.exec("INSERT INTO users (data) VALUES ('{}')");
  // The GLOB yields 1 when created_at has the shape of 2024-01-01 00:00:00, which checks the
  // default without knowing the time. The query has no WHERE clause, so the single expected row
  // also shows that a new file starts without users.
  EXPECT_EQ(query_rows(db,
                       "SELECT email, alias, external_id, role, status, magic_token_hash, "
                       "magic_token_expires_at, email_verified_at, "
                       "created_at GLOB '[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9] "
                       "[0-9][0-9]:[0-9][0-9]:[0-9][0-9]' FROM users"),
            json::parse(R"([["","","","customer","active",null,null,null,1]])"));
}

// Unread badges must not read a channel's whole history, nor any message row: only the keys of
// the live top-level messages between the cursor and the next block, and block counters, each
// found by an index seek from the user's own memberships, with the cursor's position from its
// index entry.
TEST(Database, UnreadCountsReadOnlyKeysAboveTheCursor) {
  ServerProcess server;
  auto db = open_db(server.database());
  // EXPLAIN QUERY PLAN only describes the query, so its parameters need no values and the tables
  // may be empty. The expected texts use the aliases lr, b, cm and rc from the statement: renaming
  // one there breaks these checks although the plan is the same.
  const json plan =
      query_rows(db, "EXPLAIN QUERY PLAN " + std::string(store::read_cursors::kUnreadCounts));
  EXPECT_THAT(plan.dump(), HasSubstr("SEARCH lr USING PRIMARY KEY (channel_id=? AND "
                                     "message_id>? AND message_id<?)"));
  EXPECT_THAT(plan.dump(), HasSubstr("SEARCH b USING PRIMARY KEY (channel_id=? AND level=? AND "
                                     "first_id>? AND first_id<?)"));
  EXPECT_THAT(plan.dump(), HasSubstr("SEARCH cm USING COVERING INDEX "
                                     "idx_channel_members_user_channel (user_id=?)"));
  EXPECT_THAT(plan.dump(), HasSubstr("SEARCH rc USING COVERING INDEX idx_read_cursors_position"));
  // The whole plan is searched for the word, so this rules out the messages table and also an
  // index with "messages" in its name, such as idx_messages_channel.
  EXPECT_THAT(plan.dump(), Not(HasSubstr("messages")));
  for (const auto& step : plan) {
    // Index 3 of a plan row is its readable text. A step that walks a whole table or index starts
    // with "SCAN" and would fail here.
    const std::string detail = step[3].get<std::string>();
    EXPECT_TRUE(detail.starts_with("SEARCH ") || detail.starts_with("CORRELATED SCALAR SUBQUERY"))
        << detail;
  }
}

// Counting a root's replies must look them up by thread, not walk the root's channel.
TEST(Database, ThreadListFindsRepliesByThread) {
  ServerProcess server;
  auto db = open_db(server.database());
  // As with the unread counts, only the plan is checked, so no messages are needed. The alias r is
  // the reply side of the statement.
  const json plan = query_rows(
      db, "EXPLAIN QUERY PLAN " + std::string(store::messages::thread_roots_statement()));
  EXPECT_THAT(plan.dump(), HasSubstr("SEARCH r USING INDEX idx_messages_thread (thread_id=?)"));
  EXPECT_THAT(plan.dump(), Not(HasSubstr("SEARCH r USING INDEX idx_messages_channel")));
}

TEST(Database, ConstraintsTheHandlersRelyOn) {
  ServerProcess server;
  auto db = open_db(server.database());
  // Two users may share the empty external_id, while a second 'ext' is refused: uniqueness applies
  // only to ids that are set.
  db.exec(
      "INSERT INTO users (id, data, external_id) VALUES (1, '{}', ''), (2, '{}', ''), "
      "(3, '{}', 'ext')");
  EXPECT_THROW(db.exec("INSERT INTO users (data, external_id) VALUES ('{}', 'ext')"),
               SQLite::Exception);

  // These five rights are accepted, all for group 1. The rows stay in place, because the duplicate
  // check below needs the 'admin' one.
  for (const std::string right :
       {"admin", "workspace_manage", "channel_manage", "workspace_admin", "group_manage"}) {
    EXPECT_NO_THROW(db.exec("INSERT INTO group_rights (group_id, right, data) VALUES (1, '" +
                            right + "', '{}')"))
        << right;
  }
  // The inserts left out workspace_ids, so each row took the default, the text "[]". DISTINCT
  // folds the five rows into one.
  EXPECT_EQ(query_rows(db, "SELECT DISTINCT workspace_ids FROM group_rights"),
            json::parse(R"([["[]"]])"));
  // Group 2 has no rights yet, so only the unknown name can cause this refusal. The next insert is
  // the reverse: a known right that fails because group 1 already has it.
  EXPECT_THROW(
      db.exec("INSERT INTO group_rights (group_id, right, data) VALUES (2, 'superuser', '{}')"),
      SQLite::Exception);
  EXPECT_THROW(
      db.exec("INSERT INTO group_rights (group_id, right, data) VALUES (1, 'admin', '{}')"),
      SQLite::Exception);

  db.exec(
      "INSERT INTO group_members (group_id, member_id, member_type, data) "
      "VALUES (1, 5, 'user', '{}'), (1, 6, 'group', '{}')");
  // Member 7 is new to the group, so it is the type 'role' that is refused and not a repeated key.
  EXPECT_THROW(db.exec("INSERT INTO group_members (group_id, member_id, member_type, data) "
                       "VALUES (1, 7, 'role', '{}')"),
               SQLite::Exception);
  // The member type is not part of the key.
  EXPECT_THROW(db.exec("INSERT INTO group_members (group_id, member_id, member_type, data) "
                       "VALUES (1, 5, 'group', '{}')"),
               SQLite::Exception);

  // One user may hold several bindings: user 1 gets two addresses and user 2 gets one. The
  // channel_members row added next is there to show what the later delete leaves alone.
  db.exec(
      "INSERT INTO device_bindings (ostrale_addr, user_id, bound_at, last_seen) "
      "VALUES ('4a0::1', 1, 10, 10), ('4a0::2', 1, 10, 10), ('4a0::3', 2, 10, 10)");
  db.exec("INSERT INTO channel_members (channel_id, user_id, data) VALUES (1, 1, '{}')");
  // The address is unused, so the refusal comes from user 99 not existing. SQLite enforces foreign
  // keys per connection, so this check and the cascade below both need it switched on for this
  // one.
  EXPECT_THROW(db.exec("INSERT INTO device_bindings (ostrale_addr, user_id, bound_at, last_seen) "
                       "VALUES ('4a0::9', 99, 10, 10)"),
               SQLite::Exception);
  // Deleting user 1 takes 4a0::1 and 4a0::2 along through the cascade and leaves 4a0::3 of user 2.
  db.exec("DELETE FROM users WHERE id = 1");
  EXPECT_EQ(query_rows(db, "SELECT ostrale_addr, user_id FROM device_bindings"),
            json::parse(R"([["4a0::3",2]])"));
  // No other table follows a deleted user.
  EXPECT_EQ(query_rows(db, "SELECT COUNT(*) FROM channel_members"), json::parse("[[1]]"));
}

// The first start upgrades the file and the second must find nothing to do. The old rows are
// chosen for the cases that matter: attachment ids with gaps (3 and 7), and messages without
// deleted_at, with a date in it, and with a JSON null.
TEST(Database, OldestLayoutIsUpgradedInPlaceOnce) {
  TempDir dir;
  write_old_file(dir, R"sql(
    CREATE TABLE users (id INTEGER PRIMARY KEY AUTOINCREMENT, email TEXT DEFAULT '',
                        data TEXT NOT NULL, created_at TEXT DEFAULT (datetime('now')));
    INSERT INTO users VALUES (1, 'a@x.io', '{"id":1}', '2024-01-01 00:00:00'),
                             (2, 'b@x.io', '{"id":2}', '2024-01-02 00:00:00');
    CREATE TABLE messages (id INTEGER PRIMARY KEY AUTOINCREMENT, channel_id INTEGER NOT NULL,
                           thread_id INTEGER, user_id INTEGER NOT NULL,
                           created_at TEXT DEFAULT (datetime('now')), data TEXT NOT NULL);
    INSERT INTO messages (id, channel_id, user_id, data) VALUES
      (1, 1, 1, '{"content":"hello apples","id":1}'),
      (2, 1, 2, '{"content":"gone bananas","deleted_at":"2024-01-03 00:00:00","id":2}'),
      (3, 1, 1, '{"content":"cherry pie","deleted_at":null,"id":3}');
    CREATE TABLE attachments (id INTEGER PRIMARY KEY AUTOINCREMENT, message_id INTEGER NOT NULL,
                              data TEXT NOT NULL, created_at TEXT DEFAULT (datetime('now')));
    INSERT INTO attachments VALUES (3, 1, '{"id":3}', '2024-01-01 10:00:00'),
                                   (7, 3, '{"id":7}', '2024-01-01 11:00:00');
  )sql");

  // It lives outside both blocks because the second start is compared with what the first one
  // left.
  json after_first;
  {
    ServerProcess server({}, &dir);
    auto db = open_db(server.database());

    // SQLite adds new columns at the end, so alias follows created_at here instead of email.
    // Statements that run on both kinds of file must name their columns and not count positions.
    EXPECT_THAT(column_names(db, "users"),
                ElementsAre("id", "email", "data", "created_at", "alias", "external_id", "role",
                            "status", "magic_token_hash", "magic_token_expires_at",
                            "email_verified_at", "federated_claim"));
    EXPECT_EQ(query_rows(db, "SELECT * FROM users ORDER BY id"), json::parse(R"([
      [1,"a@x.io","{\"id\":1}","2024-01-01 00:00:00","","","customer","active",null,null,null,0],
      [2,"b@x.io","{\"id\":2}","2024-01-02 00:00:00","","","customer","active",null,null,null,0]])"));

    EXPECT_FALSE(message_id_not_null(db));
    EXPECT_THAT(column_names(db, "attachments"),
                ElementsAre("id", "message_id", "data", "created_at"));
    // Loosening message_id must not renumber rows or refresh their dates: ids 3 and 7 and both
    // creation times come through unchanged.
    EXPECT_EQ(query_rows(db, "SELECT * FROM attachments ORDER BY id"), json::parse(R"([
      [3,1,"{\"id\":3}","2024-01-01 10:00:00"],[7,3,"{\"id\":7}","2024-01-01 11:00:00"]])"));
    EXPECT_THAT(names_of(db, "index"),
                IsSupersetOf({"idx_attachments_message", "idx_users_external_id"}));

    // The search index is filled from the old messages that are still live. Message 2 carries a
    // deletion date and is left out; message 3 has deleted_at set to null, which counts as not
    // deleted.
    EXPECT_EQ(query_rows(db, "SELECT rowid, content FROM messages_fts ORDER BY rowid"),
              json::parse(R"([[1,"hello apples"],[3,"cherry pie"]])"));
    EXPECT_EQ(query_rows(db, "SELECT rowid FROM messages_fts WHERE messages_fts MATCH 'bananas'"),
              json::array());
    EXPECT_THAT(column_names(db, "device_bindings"),
                ElementsAre("ostrale_addr", "user_id", "device_label", "bound_at", "last_seen"));
    EXPECT_EQ(query_rows(db, "PRAGMA user_version"), json::array({{orvo::db::kSchemaVersion}}));
    after_first = snapshot(db);

    // The server keeps serving on the upgraded file.
    const auto metrics = server.call("system.metrics")["result"];
    EXPECT_EQ(metrics["users"], 2);
    // Here the deleted message 2 is counted too, so the figure is 3 while the search index holds
    // two rows.
    EXPECT_EQ(metrics["messages"], 3);
  }
  {
    ServerProcess server({}, &dir);
    auto db = open_db(server.database());
    // This comparison has to come before the inserts below, which change the file themselves.
    EXPECT_EQ(snapshot(db), after_first);

    // The upgraded file behaves like a new one.
    EXPECT_NO_THROW(db.exec("INSERT INTO attachments (message_id, data) VALUES (NULL, '{}')"));
    // The highest attachment id before the upgrade was 7, so the next one is 8: the numbering goes
    // on where the old table stopped.
    EXPECT_EQ(db.getLastInsertRowid(), 8);
    // The unique index on external_id exists on the upgraded file as well: an empty id is no
    // obstacle, a second 'x' is.
    db.exec("INSERT INTO users (data, external_id) VALUES ('{}', ''), ('{}', 'x')");
    EXPECT_THROW(db.exec("INSERT INTO users (data, external_id) VALUES ('{}', 'x')"),
                 SQLite::Exception);
    db.exec(
        "INSERT INTO device_bindings (ostrale_addr, user_id, bound_at, last_seen) "
        "VALUES ('4a0::1', 2, 1, 1)");
    db.exec("DELETE FROM users WHERE id = 2");
    EXPECT_EQ(query_rows(db, "SELECT COUNT(*) FROM device_bindings"), json::parse("[[0]]"));
    EXPECT_THROW(
        db.exec("INSERT INTO group_rights (group_id, right, data) VALUES (1, 'root', '{}')"),
        SQLite::Exception);
  }
}

// A file that a newer build wrote is left to that build: the server refuses to start on it and
// leaves every byte of it as it was.
TEST(Database, NewerLayoutIsRefusedAndLeftAsItWas) {
  TempDir dir;
  const int newer = orvo::db::kSchemaVersion + 5;
  {
    // Both the connection and the server are gone when the block ends, so the bytes read below are
    // those of a file at rest with the raised version in it.
    const ServerProcess first({}, &dir);
    auto db = open_db(first.database());
    db.exec("PRAGMA user_version = " + std::to_string(newer));
  }
  const std::string before = read_file(database_in(dir));
  ServerOptions options;
  // The server exits before it is ready, so the constructor must not wait for that; the exit code
  // is collected with wait_exit instead.
  options.wait_ready = false;
  ServerProcess second(options, &dir);
  EXPECT_EQ(second.wait_exit(), 1);
  EXPECT_THAT(second.stderr_text(), ::testing::StartsWith("Error: "));
  EXPECT_THAT(second.stderr_text(), HasSubstr("holds schema version " + std::to_string(newer) +
                                              ", newer than this build knows (" +
                                              std::to_string(orvo::db::kSchemaVersion) + ")"));
  // The bytes are compared before this test opens the file again, so that its own connection
  // cannot be the cause of a difference.
  EXPECT_EQ(read_file(database_in(dir)), before);
  auto db = open_db(database_in(dir));
  EXPECT_EQ(query_rows(db, "PRAGMA user_version"), json::array({{newer}}));
}

// A link issued just before the upgrade still works after it: pending tokens move out of the
// users table, and nothing is left behind there for an older build to find.
TEST(Database, PendingSignInTokensMoveToTheirOwnTable) {
  TempDir dir;
  // Three users cover the cases: a token with an expiry, a token whose expiry is NULL, and no
  // token. Only hashes are stored, so the plain words "live" and "stale" are what a link would
  // carry. The file is marked as version 1.
  write_old_file(dir,
                 "CREATE TABLE users (id INTEGER PRIMARY KEY AUTOINCREMENT, "
                 "email TEXT DEFAULT '', alias TEXT DEFAULT '', data TEXT NOT NULL, "
                 "created_at TEXT DEFAULT (datetime('now')), external_id TEXT DEFAULT '', "
                 "role TEXT NOT NULL DEFAULT 'customer', status TEXT NOT NULL DEFAULT "
                 "'active', magic_token_hash TEXT, magic_token_expires_at INTEGER, "
                 "email_verified_at INTEGER);"
                 "INSERT INTO users (id, email, data, role, magic_token_hash, "
                 "magic_token_expires_at) VALUES (1, 'a@x.io', '{}', 'support', '" +
                     hash_token("live") + "', 4000000000), (2, 'b@x.io', '{}', 'customer', '" +
                     hash_token("stale") +
                     "', NULL), (3, 'c@x.io', '{}', 'customer', NULL, "
                     "NULL);"
                     "PRAGMA user_version = 1;");
  ServerProcess server({}, &dir);
  auto db = open_db(server.database());
  EXPECT_EQ(query_rows(db, "PRAGMA user_version"), json::array({{orvo::db::kSchemaVersion}}));
  // Two rows are expected for three users, since user 3 had no token to move. The expiry
  // 4000000000 is carried over as it is, although it exceeds a signed 32-bit integer, and the NULL
  // one becomes 0. The old layout knew no requester, so that is empty.
  EXPECT_EQ(
      query_rows(db,
                 "SELECT token_hash, user_id, requester, expires_at FROM sign_in_tokens "
                 "ORDER BY user_id"),
      json::array({{hash_token("live"), 1, "", 4000000000}, {hash_token("stale"), 2, "", 0}}));
  EXPECT_EQ(query_rows(db,
                       "SELECT COUNT(*) FROM users WHERE magic_token_hash IS NOT NULL "
                       "OR magic_token_expires_at IS NOT NULL"),
            json::parse("[[0]]"));
  // The moved row is enough to sign in: the hash of "live" leads to user 1, and the role in the
  // reply is the one from the users table. The stale token, moved with expiry 0, is refused.
  EXPECT_EQ(server.call("auth.consume_magic_link", {{"token", "live"}})["result"],
            json({{"email_verified", true}, {"role", "support"}, {"user_id", 1}}));
  EXPECT_EQ(server.call("auth.consume_magic_link", {{"token", "stale"}})["error"]["code"], -32002);
}

// This file already has alias, external_id, role, the unique index and a nullable message_id, but
// lacks status and the columns after it. The upgrade has to look at what is there: adding an
// existing column again would be an error in SQLite.
TEST(Database, PartlyUpgradedLayoutGainsOnlyWhatItLacks) {
  TempDir dir;
  write_old_file(dir, R"sql(
    CREATE TABLE users (id INTEGER PRIMARY KEY AUTOINCREMENT, email TEXT DEFAULT '',
                        alias TEXT DEFAULT '', data TEXT NOT NULL,
                        created_at TEXT DEFAULT (datetime('now')), external_id TEXT DEFAULT '',
                        role TEXT NOT NULL DEFAULT 'customer');
    CREATE UNIQUE INDEX idx_users_external_id ON users(external_id) WHERE external_id != '';
    INSERT INTO users (email, alias, data, external_id, role)
      VALUES ('s@x.io', 's', '{}', 'ext-s', 'support');
    CREATE TABLE attachments (id INTEGER PRIMARY KEY AUTOINCREMENT, message_id INTEGER,
                              data TEXT NOT NULL, created_at TEXT DEFAULT (datetime('now')));
    INSERT INTO attachments (message_id, data) VALUES (NULL, '{"id":1}');
  )sql");
  ServerProcess server({}, &dir);
  auto db = open_db(server.database());
  // Here the order matches a new file, because the old columns already stood in that order and the
  // missing ones belong at the end.
  EXPECT_EQ(column_names(db, "users"), kCurrentUserColumns);
  EXPECT_EQ(query_rows(db, "SELECT external_id, role, status FROM users"),
            json::parse(R"([["ext-s","support","active"]])"));
  // The attachment without a message keeps its id and its NULL.
  EXPECT_EQ(query_rows(db, "SELECT id, message_id, data FROM attachments"),
            json::parse(R"([[1,null,"{\"id\":1}"]])"));
}

TEST(Database, FailedUpgradeLeavesTheFileAsItWas) {
  TempDir dir;
  // An attachments table with a column too many cannot be copied into the new layout, a step
  // that comes after the users table has gained its first columns.
  write_old_file(dir, R"sql(
    CREATE TABLE users (id INTEGER PRIMARY KEY AUTOINCREMENT, email TEXT DEFAULT '',
                        data TEXT NOT NULL, created_at TEXT DEFAULT (datetime('now')));
    CREATE TABLE attachments (id INTEGER PRIMARY KEY AUTOINCREMENT, message_id INTEGER NOT NULL,
                              data TEXT NOT NULL, created_at TEXT DEFAULT (datetime('now')),
                              extra TEXT);
  )sql");
  ServerOptions options;
  options.wait_ready = false;
  ServerProcess server(options, &dir);
  EXPECT_EQ(server.wait_exit(), 1);
  auto db = open_db(database_in(dir));
  // The users table is back to its four old columns although it had already gained some, so the
  // upgrade takes effect as a whole or not at all. A later start finds the old layout and not a
  // half-changed one.
  EXPECT_EQ(column_names(db, "users"),
            (std::vector<std::string>{"id", "email", "data", "created_at"}));
  EXPECT_TRUE(message_id_not_null(db));
  // attachments_new is the table the copy would have gone into; a leftover would be in the way of
  // another attempt.
  EXPECT_THAT(names_of(db, "table"), ::testing::Not(::testing::Contains("attachments_new")));
}

TEST(Database, UnreadableFileIsFatal) {
  TempDir dir;
  const auto path = database_in(dir);
  std::filesystem::create_directories(path.parent_path());
  {
    // The inner block closes the stream, so the bytes are on their way to the file before the
    // server opens it. A run of 'G' lacks the header text that SQLite files begin with, which
    // gives the "file is not a database" error.
    std::ofstream garbage(path, std::ios::binary);
    garbage << std::string(4096, 'G');
  }
  ServerOptions options;
  options.wait_ready = false;
  ServerProcess server(options, &dir);
  EXPECT_EQ(server.wait_exit(), 1);
  EXPECT_THAT(server.stderr_text(), ::testing::StartsWith("Error: "));
  EXPECT_THAT(server.stderr_text(), HasSubstr("file is not a database"));
  // The two sockets show the order of the start: the events socket is created before the database
  // is opened and its file remains after the exit, while the rpc socket comes later and so never
  // appears.
  EXPECT_TRUE(std::filesystem::exists(server.events_socket()));
  EXPECT_FALSE(std::filesystem::exists(server.rpc_socket()));
}

}  // namespace
}  // namespace orvo::test
