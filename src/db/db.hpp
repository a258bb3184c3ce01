#pragma once
// The database of the process: one writer connection behind a lock, and a pool of read-only
// connections beside it, so that reads never wait for a commit's disk flush.
//
// - Writes go to the one writer thread: `Db::submit` queues a call's work and the writer finishes
//   it once its group is durable (db/write_async.hpp resumes a coroutine then); `Db::write`
//   blocks the calling thread until then. Each runs as one savepoint of a grouped commit.
// - Reads go through `Db::read()`, which lends a read-only connection inside a read transaction:
//   everything read through one guard comes from one snapshot of the file.
// - Read your writes, across connections: a write is acknowledged only after its commit, and
//   every read guard taken after that sees it, whichever client or thread takes it. A read guard
//   taken before the commit keeps its older snapshot until it is released.
// - A decision that must not change before it is acted on (check, then write) reads on the
//   writer, inside the same `write` work: a reader's snapshot may already be stale.
//
// - Work on a thread that serves many connections runs inside a `WaitFreeAttempt`, which gives
//   up rather than wait; the work is then run again on a thread that may wait.
//
// Connections were opened without SQLite's own mutex; a guard gives one thread a connection at
// a time. Functions that need a connection take `Conn&` and never take a guard themselves (the
// writer's lock is not re-entrant).

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "db/wal_bound.hpp"

struct sqlite3_stmt;
namespace SQLite {
class Database;
}

namespace orvo::db {

// How long a connection waits for a lock that another connection holds.
inline constexpr std::chrono::milliseconds kBusyTimeout{5000};

class Conn;

// Marks the calling thread's work, while it lives, as work that must not wait: an I/O thread
// that stops stops every connection it serves. Reads then give up rather than wait for a lock,
// use more than `budget` of the thread's processor time or open a connection, and writes give
// up at once. Once it has given up, nothing the work produced may be used: a statement may have
// been cut short anywhere, and a handler may have turned that into an answer. Run the work again
// where it may wait.
class WaitFreeAttempt {
 public:
  explicit WaitFreeAttempt(std::chrono::microseconds budget);
  WaitFreeAttempt(const WaitFreeAttempt&) = delete;
  WaitFreeAttempt& operator=(const WaitFreeAttempt&) = delete;
  ~WaitFreeAttempt();
  bool gave_up() const;
};

// Whether the calling thread's WaitFreeAttempt has given up, for code that acts on what it read
// (publishing, logging a failure) and has no attempt to ask: that work will run again.
bool wait_free_gave_up();

// Marks the calling thread as one that serves many calls (an I/O thread, the call pool): a
// write that would block it until its commit (`Db::write`) throws std::logic_error instead, so
// that such a slip fails its call at once rather than stalling every call behind it.
void serve_calls_on_this_thread();

// Inside a WaitFreeAttempt, gives up (and throws) as a write does; elsewhere nothing.
void give_up_write_without_waiting();

// A statement on a reader cut short because its read guard outlived the read time limit. The
// guard's snapshot stays usable; its further statements are cut short too.
class ReadTimeLimitExceeded : public std::runtime_error {
 public:
  explicit ReadTimeLimitExceeded(std::chrono::milliseconds limit);
  std::chrono::milliseconds limit() const { return limit_; }

 private:
  std::chrono::milliseconds limit_;
};

// Notes, while it lives, whether a read of its call was cut short by its time limit, for code
// that answers for the work: a statement may have failed inside code that made do without its
// rows. It watches the reads of the thread that makes it; where the call's coroutine suspends,
// a WatchAcrossSuspension carries it to the thread that resumes it. Not nested.
class ReadTimeWatch {
 public:
  ReadTimeWatch();
  ReadTimeWatch(const ReadTimeWatch&) = delete;
  ReadTimeWatch& operator=(const ReadTimeWatch&) = delete;
  ~ReadTimeWatch();
  // The limit that cut a read short, if one did.
  std::optional<std::chrono::milliseconds> limit_passed() const { return limit_passed_; }
  void note_passed(std::chrono::milliseconds limit) { limit_passed_ = limit; }

 private:
  std::optional<std::chrono::milliseconds> limit_passed_;
};

// Spans a point where a call's coroutine suspends: made on the thread it leaves, which then
// watches for no call, and ended on the thread that resumes it, which then watches for the
// call again. Every suspension of handler work goes through one.
class WatchAcrossSuspension {
 public:
  WatchAcrossSuspension();
  WatchAcrossSuspension(const WatchAcrossSuspension&) = delete;
  WatchAcrossSuspension& operator=(const WatchAcrossSuspension&) = delete;
  ~WatchAcrossSuspension();

 private:
  ReadTimeWatch* watch_;
};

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
  // The value, or NULL without one.
  template <typename T>
  Stmt& bind(int index, const std::optional<T>& value) {
    return value ? bind(index, *value) : bind_null(index);
  }

  // Advances to the next row; false when there is none.
  bool step();
  // Runs a statement that returns no rows of interest.
  void run();

  bool is_null(int column) const;
  bool is_integer(int column) const;
  bool is_text(int column) const;
  std::int64_t int64(int column) const;
  double real(int column) const;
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
  // SQLite's own handle, for settings this class does not wrap.
  sqlite3* handle() const;
  // Whether a transaction is open: false after every COMMIT or ROLLBACK that took effect.
  bool in_transaction() const;
  int changes() const;
  // First column of the first row, or nothing when there is no row.
  std::optional<std::int64_t> query_int64(std::string_view sql);
  // The same with ?1 bound to `key`.
  std::optional<std::int64_t> query_int64_bound(std::string_view sql, std::int64_t key);

  // Work the rest of the call does not read back, such as search-index upkeep. Inside a
  // grouped commit it runs once every call of the group has run, in the order given, and only
  // if its own call succeeded; elsewhere it runs at once. FTS5 writes out its pending terms at
  // each savepoint, so index rows written between the calls' savepoints cost one segment per
  // call; written after them, one per group. What it throws fails the whole group.
  void after_calls(std::function<void(Conn&)> work);

 private:
  friend class Db;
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
  // Set while a grouped commit runs its calls.
  std::vector<std::function<void(Conn&)>>* after_calls_ = nullptr;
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

// Read-only connections to the file, opened as threads first need them and kept for reuse.
class ReaderPool {
 public:
  explicit ReaderPool(std::filesystem::path path);
  ~ReaderPool();
  std::unique_ptr<Conn> take();
  // A connection left inside a transaction (its end failed) is closed instead of kept.
  void give_back(std::unique_ptr<Conn> conn);

  // How long a read guard may be held before its statements are cut short; none by default.
  // Set before reads start.
  void set_time_limit(std::chrono::milliseconds limit) { time_limit_ = limit; }
  std::optional<std::chrono::milliseconds> time_limit() const { return time_limit_; }

 private:
  std::filesystem::path path_;
  std::mutex mutex_;
  std::vector<std::unique_ptr<Conn>> idle_;
  std::optional<std::chrono::milliseconds> time_limit_;
};

// What a reader's progress handler checks: the calling thread's WaitFreeAttempt, and the
// guard's deadline. Held apart from the guard so that it stays put when the guard moves.
struct ReadInterruption {
  bool wait_free = false;
  std::optional<std::chrono::milliseconds> limit;
  std::chrono::steady_clock::time_point deadline{};
};

// A read-only connection inside a read transaction, returned to the pool when it goes.
class ReadGuard {
 public:
  ReadGuard(ReaderPool& pool, std::unique_ptr<Conn> conn);
  // The moved-from guard holds nothing and ends nothing.
  ReadGuard(ReadGuard&& other) noexcept = default;
  ReadGuard(const ReadGuard&) = delete;
  ReadGuard& operator=(const ReadGuard&) = delete;
  ReadGuard& operator=(ReadGuard&&) = delete;
  ~ReadGuard();
  Conn& operator*() const { return *conn_; }
  Conn* operator->() const { return conn_.get(); }

 private:
  ReaderPool& pool_;
  std::unique_ptr<Conn> conn_;
  // Set when a progress handler was installed.
  std::unique_ptr<ReadInterruption> interruption_;
};

// One call's write work as the writer thread takes it. It stays alive, at the caller's charge,
// until `finish` has been called; `finish` is the writer's last touch.
class WriteItem {
 public:
  virtual ~WriteItem() = default;
  // On the writer, inside the item's own savepoint. What it throws undoes the item's changes
  // alone.
  virtual void run(Conn& conn) = 0;
  // On the writer, once the group that held the item is durable, or failed: `take_error()`
  // then gives what undid the item (its own error, or the group's). It only hands the outcome
  // over and must not block; the writer keeps no hold on the error, so that the thread that
  // reads it is the one that lets it go.
  virtual void finish() noexcept = 0;

  // What the call brings to the group, counted against the group's byte cap.
  std::size_t bytes = 0;

 protected:
  std::exception_ptr take_error() noexcept { return std::move(error_); }

 private:
  friend class Db;
  std::chrono::steady_clock::time_point queued_at_{};
  std::exception_ptr error_;
};

// A group never holds more calls than this, nor more of their bytes than `kMaxGroupBytes`
// (but always one call), so that a call queued behind a full group waits for one commit, not
// for a group of unbounded size.
inline constexpr std::size_t kMaxGroupCalls = 256;
inline constexpr std::size_t kMaxGroupBytes = std::size_t{1} << 20;

class Db {
 public:
  // Starts the writer thread, which ends with the object once everything queued is done.
  Db(std::unique_ptr<SQLite::Database> writer, std::filesystem::path path);
  ~Db();
  Db(const Db&) = delete;
  Db& operator=(const Db&) = delete;

  // Read guards taken from now on are held to `limit` (see ReaderPool::set_time_limit).
  void set_read_time_limit(std::chrono::milliseconds limit) { readers_.set_time_limit(limit); }
  ReadGuard read();

  // The writer connection itself, outside any group: for start-up, shutdown and tests. Calls
  // write through `submit` or `write`.
  DbGuard lock() { return DbGuard(mutex_, conn_); }

  // Queues `item` for the writer thread and returns at once. The writer runs what is queued
  // when it starts a group, in order, each item in a savepoint of its own, commits the group
  // once, and then finishes every member: concurrent writers pay for one disk flush between
  // them instead of one each. Inside a db::WaitFreeAttempt it gives up instead (and throws).
  void submit(WriteItem& item);

  // Runs `work` as an item of its own and blocks the calling thread until it is durable,
  // rethrowing what undid it. For threads that may wait (start-up, background tasks, tools);
  // never on the writer thread, nor on one that serves calls. `work` must not begin or end
  // transactions.
  void commit_grouped(const std::function<void(Conn&)>& work);

  // The same, handing back what `work` returns.
  template <typename Work>
  auto write(Work&& work) -> std::invoke_result_t<Work&, Conn&> {
    using Result = std::invoke_result_t<Work&, Conn&>;
    if constexpr (std::is_void_v<Result>) {
      commit_grouped(work);
    } else {
      std::optional<Result> result;
      commit_grouped([&](Conn& conn) { result.emplace(work(conn)); });
      return std::move(*result);
    }
  }

 private:
  void write_loop();
  // Moves the next group out of the queue; under queue_mutex_.
  void take_group(std::vector<WriteItem*>& group);
  // Catches every failure into the members' errors: a group that threw would stall all writers.
  void run_group(Conn& conn, const std::vector<WriteItem*>& group) noexcept;

  std::mutex mutex_;
  Conn conn_;
  WalBound wal_bound_;
  ReaderPool readers_;
  std::mutex queue_mutex_;
  std::condition_variable queued_;
  std::deque<WriteItem*> queue_;  // under queue_mutex_
  bool writer_idle_ = false;      // under queue_mutex_: the writer waits for `queued_`
  bool stopping_ = false;         // under queue_mutex_
  std::thread writer_;            // last: it uses everything above
};

// Opens (creating if needed) the database at `path` with its settings, creates every missing
// table and index and upgrades older layouts in place. Idempotent. Throws on failure. A new
// file is created 0600 whatever the umask, and SQLite gives its -wal and -shm files the same
// mode; an existing file keeps its mode.
std::unique_ptr<Db> open(const std::filesystem::path& path);

// A read-only connection to the database at `path`, which `open` has already prepared.
std::unique_ptr<Conn> open_reader(const std::filesystem::path& path);

}  // namespace orvo::db
