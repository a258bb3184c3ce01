#pragma once
// Helpers shared by the end-to-end tests: reading the server's log, its TCP listener address,
// the modes of its files, arranging and reading back its stored state through the stores, and
// looking into its database file itself from a second SQLite connection.

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <SQLiteCpp/Database.h>
#include <nlohmann/json.hpp>

#include "db/db.hpp"
#include "events_client.hpp"
#include "server_process.hpp"

namespace orvo::test {

// The lines of `log` that contain every one of `needles`.
std::vector<std::string> log_lines(const std::string& log,
                                   std::initializer_list<std::string_view> needles);

// The content of tcp.addr once the listener has announced itself (throws after a timeout).
std::string wait_tcp_addr(const ServerProcess& server);
// The port after the last ':' of a socket address text.
int port_of(const std::string& address);

// The process umask while it lives; a server started meanwhile inherits it.
class Umask {
 public:
  explicit Umask(mode_t mask) : previous_(::umask(mask)) {}
  ~Umask() { ::umask(previous_); }
  Umask(const Umask&) = delete;
  Umask& operator=(const Umask&) = delete;

 private:
  mode_t previous_;
};

// The permission bits of a file (0 when it does not exist).
unsigned mode_of(const std::filesystem::path& path);

// A second connection to a server's database, as an operator's sqlite3 shell would open it:
// foreign keys on (they are per connection) and a busy timeout so that it waits for the server.
SQLite::Database open_db(const std::filesystem::path& path);
// The same connection for the stores, to arrange state beside the server (or after it stopped)
// as its own store operations would; `db::open_reader` reads it back.
std::unique_ptr<db::Conn> store_conn(const std::filesystem::path& path);
std::vector<std::string> column_names(SQLite::Database& db, const std::string& table);
// Every row of `sql` as a JSON array of column values (integers, reals, text, null).
nlohmann::json query_rows(SQLite::Database& db, const std::string& sql);
// The whole schema and the rows of every ordinary table, for before/after comparisons.
nlohmann::json snapshot(SQLite::Database& db);

// The `result` of a JSON-RPC response, or the `error`; the other kind fails the test.
nlohmann::json result(const nlohmann::json& response);
nlohmann::json error(const nlohmann::json& response);

// The record of a user as the server writes it (no alias, no avatar, offline), for tests that
// make their users through the user store.
nlohmann::json stored_user(std::int64_t id, std::string_view name, std::string_view email);

// Adds a user with these sign-in names, as an administrator would (nothing checks that they are
// free); its record holds the e-mail and alias. Returns its id.
std::int64_t add_user(const ServerProcess& server, const std::string& email,
                      const std::string& alias = "", const std::string& external_id = "");
// Binds the overlay `address` (IPv6 text) to the user, as a sign-in from that device does, at
// Unix second 1.
void bind_address(const ServerProcess& server, const std::string& address, std::int64_t user_id);

// Runs SQL on the server's database from a second connection.
void exec_sql(const ServerProcess& server, const std::string& sql);
// Puts the user into the group (if not there yet) and gives the group `right` over
// `workspace_ids` (none: every workspace).
void grant_right(const ServerProcess& server, std::int64_t group_id, std::int64_t user_id,
                 const std::string& right, std::vector<std::uint64_t> workspace_ids = {});

// The groups that directly hold the user, each as its id, its member ids and the rights it
// holds; and how many groups the file holds. The admins group's record is "{}", so only the
// memberships name it.
nlohmann::json groups_of_user(const ServerProcess& server, std::int64_t user_id);
std::size_t group_count(const ServerProcess& server);

// A subscriber of the events socket that is known to be registered (dev mode with the
// fixtures): the server accepts asynchronously, so typing indicators are published until one
// arrives; the later ones are drained.
std::unique_ptr<EventsClient> subscribe_events(const ServerProcess& server);

// POST /rpc with `body` on a fresh connection; returns the parsed response object.
nlohmann::json rpc_raw(const ServerProcess& server, const std::string& body,
                       const Headers& headers = {});

}  // namespace orvo::test
