#pragma once
// The one SQLite connection of the process and the lock that serialises all use of it.
// The connection was opened without SQLite's own mutex, so the only way to reach it is
// `Db::lock()`, which returns a guard holding the lock. Functions that need the connection take
// `Conn&` and never lock themselves (the lock is not re-entrant).

#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

struct sqlite3_stmt;
namespace SQLite {
class Database;
}

namespace orvo::db {

class Conn;

struct StatementDeleter {
  void operator()(sqlite3_stmt* statement) const;
};
using StatementHandle = std::unique_ptr<sqlite3_stmt, StatementDeleter>;

// A prepared statement borrowed from the connection's cache; reset and unbound when it goes
// out of scope. Errors are thrown as std::runtime_error carrying SQLite's message.
class Stmt {
 public:
  Stmt(Stmt&& other) noexcept;
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;
  Stmt& operator=(Stmt&&) = delete;
  ~Stmt();

  Stmt& bind(int index, std::int64_t value);
  Stmt& bind(int index, std::string_view value);
  Stmt& bind(int index, double value);
  Stmt& bind_null(int index);

  // Advances to the next row; false when there is none.
  bool step();
  // Runs a statement that returns no rows of interest.
  void run();

  bool is_null(int column) const;
  bool is_integer(int column) const;
  bool is_text(int column) const;
  std::int64_t int64(int column) const;
  std::string text(int column) const;

 private:
  friend class Conn;
  Stmt(sqlite3_stmt* statement, bool* in_use, StatementHandle owned);
  void check(int rc) const;

  sqlite3_stmt* statement_;
  bool* in_use_;           // the cache slot's flag, when borrowed from the cache
  StatementHandle owned_;  // when the cached statement was already busy
};

class Conn {
 public:
  explicit Conn(std::unique_ptr<SQLite::Database> database);
  ~Conn();

  // Prepares `sql` once and reuses it; a statement that is already in use (nested use of the
  // same text) gets a fresh, uncached copy.
  Stmt prepare(std::string_view sql);
  // Runs one or more statements without results.
  void exec(const std::string& sql);
  std::int64_t last_insert_rowid() const;
  int changes() const;
  // First column of the first row, or nothing when there is no row.
  std::optional<std::int64_t> query_int64(std::string_view sql);
  // The same with ?1 bound to `key`.
  std::optional<std::int64_t> query_int64_bound(std::string_view sql, std::int64_t key);

 private:
  struct CachedStatement {
    StatementHandle statement;
    bool in_use = false;
  };
  StatementHandle compile(std::string_view sql);

  struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const {
      return std::hash<std::string_view>{}(text);
    }
  };

  std::unique_ptr<SQLite::Database> database_;
  std::unordered_map<std::string, CachedStatement, TextHash, std::equal_to<>> cache_;
};

class DbGuard {
 public:
  DbGuard(std::mutex& mutex, Conn& conn) : lock_(mutex), conn_(&conn) {}
  Conn& operator*() const { return *conn_; }
  Conn* operator->() const { return conn_; }

 private:
  std::unique_lock<std::mutex> lock_;
  Conn* conn_;
};

class Db {
 public:
  explicit Db(std::unique_ptr<SQLite::Database> database);
  DbGuard lock() { return DbGuard(mutex_, conn_); }

  // Runs `work` under the lock as a unit of its own: what it throws undoes its changes and is
  // rethrown here. Calls that queue up while another commit is being flushed share the next
  // commit, so concurrent writers pay for one disk flush between them instead of one each.
  // Returns once this call's changes are durable. `work` must not begin or end transactions.
  void commit_grouped(const std::function<void(Conn&)>& work);

 private:
  struct GroupedWork {
    explicit GroupedWork(const std::function<void(Conn&)>* queued) : work(queued) {}
    const std::function<void(Conn&)>* work;
    std::exception_ptr error;
    bool done = false;  // written and read only under mutex_
  };
  void run_group(Conn& conn, const std::vector<GroupedWork*>& group);

  std::mutex mutex_;
  Conn conn_;
  std::mutex queue_mutex_;
  std::vector<GroupedWork*> queue_;
};

// Opens (creating if needed) the database at `path` with its settings, creates every missing
// table and index and upgrades older layouts in place. Idempotent. Throws on failure. A new
// file is created 0600 whatever the umask, and SQLite gives its -wal and -shm files the same
// mode; an existing file keeps its mode.
std::unique_ptr<Db> open(const std::filesystem::path& path);

}  // namespace orvo::db
