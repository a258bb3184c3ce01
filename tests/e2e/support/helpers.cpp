/*
 * Gives the end-to-end tests their shared tools. Some talk to a running server as a client would,
 * over RPC, its events socket and its log; others open its database file directly, to set up rows
 * or to read what was stored. The database helpers open a connection per call and drop it on
 * return, so they hold no lock between calls. Several checks record a test failure and carry on,
 * while set-up that cannot go on throws.
 */
#include "helpers.hpp"

#include <gtest/gtest.h>

#include <SQLiteCpp/Statement.h>
#include <arpa/inet.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <sstream>
#include <stdexcept>

#include "tables/device_bindings.hpp"
#include "tables/group_rights.hpp"
#include "tables/groups.hpp"
#include "tables/users.hpp"

namespace orvo::test {

// A line counts only if it holds every needle, in whatever order; with no needles each line
// matches.
std::vector<std::string> log_lines(const std::string& log,
                                   std::initializer_list<std::string_view> needles) {
  std::vector<std::string> found;
  std::istringstream in(log);
  std::string line;
  while (std::getline(in, line)) {
    bool all = true;
    for (const auto needle : needles) all = all && line.find(needle) != std::string::npos;
    if (all) found.push_back(line);
  }
  return found;
}

std::string wait_tcp_addr(const ServerProcess& server) {
  // The sentinel is written before this line, so the file is complete once it appears.
  if (!server.wait_for_log("Ostrale TCP listener: ")) {
    throw std::runtime_error("TCP listener did not start: " + server.stderr_text());
  }
  return read_file(server.socket_dir() / "tcp.addr");
}

int port_of(const std::string& address) {
  // Searches from the end because an IPv6 host has colons of its own: "[::1]:8080" gives 8080.
  return std::stoi(address.substr(address.rfind(':') + 1));
}

// A successful connect does not yet mean that the server sends to this client. Typing events are
// therefore sent until one arrives, after which later events can be relied on to reach it.
std::unique_ptr<EventsClient> subscribe_events(const ServerProcess& server) {
  // Each probe from a caller of its own: typing has a budget per caller.
  static std::atomic<int> next_prober{900};
  auto client = std::make_unique<EventsClient>(server.events_socket().string());
  bool registered = false;
  // Each attempt waits up to 100 ms for an event, so fifty of them spend about five seconds at
  // most on waiting.
  for (int attempt = 0; attempt < 50 && !registered; ++attempt) {
    server.call("typing.relay",
                {{"caller_id", next_prober++}, {"channel_id", 1}, {"kind", "stop"}});
    registered = client->next(100).has_value();
  }
  EXPECT_TRUE(registered);
  // Throws away probe events still under way, until 100 ms pass without one, so that the caller's
  // first event is its own.
  while (client->next(100)) {
  }
  return client;
}

SQLite::Database open_db(const std::filesystem::path& path) {
  SQLite::Database db(path.string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
  // The server may hold a lock on the same file, so a statement waits up to five seconds before it
  // fails as busy.
  db.setBusyTimeout(5000);
  // SQLite keeps this setting per connection, so having it on in the server would not cover this
  // one.
  db.exec("PRAGMA foreign_keys = ON;");
  return db;
}

std::unique_ptr<db::Conn> store_conn(const std::filesystem::path& path) {
  return std::make_unique<db::Conn>(std::make_unique<SQLite::Database>(open_db(path)));
}

std::vector<std::string> column_names(SQLite::Database& db, const std::string& table) {
  std::vector<std::string> names;
  // Column 1 of each row is the column's name. A table that does not exist yields no rows, and so
  // an empty list.
  SQLite::Statement query(db, "PRAGMA table_info(" + table + ")");
  while (query.executeStep()) names.push_back(query.getColumn(1).getString());
  return names;
}

// Returns an array of rows, each an array in column order. Values keep their SQLite type, so 1,
// "1" and NULL stay distinct; text and blobs both become strings.
nlohmann::json query_rows(SQLite::Database& db, const std::string& sql) {
  nlohmann::json rows = nlohmann::json::array();
  SQLite::Statement query(db, sql);
  while (query.executeStep()) {
    nlohmann::json row = nlohmann::json::array();
    for (int i = 0; i < query.getColumnCount(); ++i) {
      const auto column = query.getColumn(i);
      switch (column.getType()) {
        case SQLITE_INTEGER:
          row.push_back(column.getInt64());
          break;
        case SQLITE_FLOAT:
          row.push_back(column.getDouble());
          break;
        case SQLITE_NULL:
          row.push_back(nullptr);
          break;
        default:
          row.push_back(column.getString());
          break;
      }
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

// Holds the schema and the rows of each ordinary table, so that two snapshots can be compared with
// ==. Virtual tables appear in the schema only.
nlohmann::json snapshot(SQLite::Database& db) {
  nlohmann::json result;
  result["schema"] =
      query_rows(db, "SELECT type, name, tbl_name, sql FROM sqlite_master ORDER BY type, name");
  for (const auto& row : query_rows(db,
                                    "SELECT name FROM sqlite_master WHERE type = 'table' "
                                    "AND sql NOT LIKE 'CREATE VIRTUAL%' ORDER BY name")) {
    const std::string table = row[0];
    // Some tables have no rowid, so sort here rather than in SQL.
    auto rows = query_rows(db, "SELECT * FROM \"" + table + "\"");
    // JSON arrays have a total order, so equal contents give equal snapshots whatever order the
    // rows were read in.
    std::sort(rows.begin(), rows.end());
    result["rows"][table] = std::move(rows);
  }
  return result;
}

nlohmann::json rpc_raw(const ServerProcess& server, const std::string& body,
                       const Headers& headers) {
  auto http = server.client();
  return http.post_rpc(body, headers).json();
}

// A response without the key marks the test as failed and yields null, so the caller goes on and
// its later checks may fail too.
nlohmann::json result(const nlohmann::json& response) {
  EXPECT_TRUE(response.contains("result")) << response.dump();
  return response.value("result", nlohmann::json());
}

nlohmann::json error(const nlohmann::json& response) {
  EXPECT_TRUE(response.contains("error")) << response.dump();
  return response.value("error", nlohmann::json());
}

nlohmann::json stored_user(std::int64_t id, std::string_view name, std::string_view email) {
  return {{"id", id},
          {"name", name},
          {"email", email},
          {"alias", ""},
          {"avatar_url", ""},
          {"color", ""},
          {"status", "offline"},
          {"status_text", ""},
          {"created_at", "2025-01-01 00:00:00"}};
}

std::int64_t add_user(const ServerProcess& server, const std::string& email,
                      const std::string& alias, const std::string& external_id) {
  auto conn = store_conn(server.database());
  store::User user;
  user.email = email;
  user.alias = alias;
  // The id exists only once create has returned, and save needs it to store the external id with
  // the user.
  user = store::users::create(*conn, user);
  store::users::save(*conn, *user.id, user, external_id);
  return *user.id;
}

void bind_address(const ServerProcess& server, const std::string& address, std::int64_t user_id) {
  net::Ipv6Bytes bytes{};
  if (::inet_pton(AF_INET6, address.c_str(), bytes.data()) != 1) {
    throw std::invalid_argument("not an IPv6 address: " + address);
  }
  // The temporary connection lives to the end of this statement, so it is open throughout the bind
  // and closed right after.
  store::device_bindings::bind(*store_conn(server.database()), bytes, user_id, 1);
}

void exec_sql(const ServerProcess& server, const std::string& sql) {
  auto db = open_db(server.database());
  db.exec(sql);
}

// The right is given to the group, not to the user, who holds it through the membership added
// first. Every other member of the group gains it as well.
void grant_right(const ServerProcess& server, std::int64_t group_id, std::int64_t user_id,
                 const std::string& right, std::vector<std::uint64_t> workspace_ids) {
  auto conn = store_conn(server.database());
  store::GroupMember member;
  member.group_id = group_id;
  member.member_id = user_id;
  member.member_type = "user";
  store::groups::add_member(*conn, member);
  store::group_rights::grant(*conn, group_id, {right, std::move(workspace_ids)});
}

nlohmann::json groups_of_user(const ServerProcess& server, std::int64_t user_id) {
  // Opened as a reader, since this helper only looks at what the server has stored.
  auto conn = db::open_reader(server.database());
  nlohmann::json groups = nlohmann::json::array();
  for (const auto group : store::groups::groups_with_user(*conn, user_id)) {
    nlohmann::json members = nlohmann::json::array();
    for (const auto& member : store::groups::memberships(*conn, group)) {
      members.push_back(member.member_id);
    }
    nlohmann::json rights = nlohmann::json::array();
    for (const auto& granted : store::group_rights::granted(*conn, group)) {
      rights.push_back({{"right", granted.right}, {"workspace_ids", granted.workspace_ids}});
    }
    groups.push_back({{"id", group}, {"members", members}, {"rights", rights}});
  }
  return groups;
}

std::size_t group_count(const ServerProcess& server) {
  return store::groups::list(*db::open_reader(server.database())).size();
}

unsigned mode_of(const std::filesystem::path& path) {
  struct stat info {};
  // A path that cannot be read gives 0, the same as a file without any permission bits, so a check
  // against 0 does not show that the file exists.
  if (::stat(path.c_str(), &info) != 0) return 0;
  return info.st_mode & 07777;
}

}  // namespace orvo::test
