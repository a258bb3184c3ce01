#include "db/db.hpp"

#include <SQLiteCpp/Database.h>
#include <sqlite3.h>

#include <time.h>

#include <chrono>
#include <future>
#include <stdexcept>
#include <string>
#include <utility>

#include "db/transaction.hpp"
#include "metrics/instruments.hpp"
#include "threads/thread_name.hpp"

namespace orvo::db {

namespace {

// Some failures (a full disk, an I/O error) end the whole transaction: whatever ran next would
// commit on its own, statement by statement, so the group must stop.
void require_open_transaction(const Conn& conn) {
  if (!conn.in_transaction()) throw std::runtime_error("the transaction was rolled back");
}

// SQLite calls the progress handler every this many virtual machine steps: some microseconds.
constexpr int kProgressSteps = 4000;

// The calling thread's own processor time. The budget bounds the work a read keeps its I/O
// thread's other connections waiting for; time the thread spends preempted would hold them up
// wherever the read ran.
std::chrono::nanoseconds thread_time() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
}

struct WaitFreeState {
  bool active = false;
  bool gave_up = false;
  std::chrono::nanoseconds deadline{};  // in thread_time
};
thread_local WaitFreeState t_wait_free;

void give_up(const char* why) {
  t_wait_free.gave_up = true;
  throw std::runtime_error(why);
}

int give_up_on_busy(void* /*unused*/, int /*attempts*/) {
  t_wait_free.gave_up = true;
  return 0;
}

bool wait_free_past_deadline() {
  if (!t_wait_free.active || thread_time() < t_wait_free.deadline) return false;
  t_wait_free.gave_up = true;
  return true;
}

// Set by the progress handler of the statement that the calling thread is stepping, and taken
// by that step as it fails: the limit that cut it short.
thread_local std::optional<std::chrono::milliseconds> t_read_limit_passed;

// The watch of the call whose work the calling thread runs, if it has one.
thread_local ReadTimeWatch* t_read_time_watch = nullptr;

int interrupt_read(void* data) {
  const auto& interruption = *static_cast<const ReadInterruption*>(data);
  if (interruption.wait_free && wait_free_past_deadline()) return 1;
  if (!interruption.limit || std::chrono::steady_clock::now() < interruption.deadline) return 0;
  t_read_limit_passed = interruption.limit;
  if (t_read_time_watch != nullptr) t_read_time_watch->note_passed(*interruption.limit);
  return 1;
}

}  // namespace

ReadTimeLimitExceeded::ReadTimeLimitExceeded(std::chrono::milliseconds limit)
    : std::runtime_error("read exceeded " + std::to_string(limit.count()) + " ms"), limit_(limit) {}

WaitFreeAttempt::WaitFreeAttempt(std::chrono::microseconds budget) {
  t_wait_free = {true, false, thread_time() + budget};
}

WaitFreeAttempt::~WaitFreeAttempt() {
  t_wait_free.active = false;
}

bool WaitFreeAttempt::gave_up() const {
  return wait_free_gave_up();
}

bool wait_free_gave_up() {
  return t_wait_free.active && t_wait_free.gave_up;
}

ReadTimeWatch::ReadTimeWatch() {
  t_read_time_watch = this;
}

ReadTimeWatch::~ReadTimeWatch() {
  if (t_read_time_watch == this) t_read_time_watch = nullptr;
}

WatchAcrossSuspension::WatchAcrossSuspension()
    : watch_(std::exchange(t_read_time_watch, nullptr)) {}

WatchAcrossSuspension::~WatchAcrossSuspension() {
  t_read_time_watch = watch_;
}

void StatementDeleter::operator()(sqlite3_stmt* statement) const {
  sqlite3_finalize(statement);
}

Stmt::Stmt(sqlite3_stmt* statement, bool* in_use, StatementHandle owned)
    : statement_(statement), in_use_(in_use), owned_(std::move(owned)) {}

Stmt::Stmt(Stmt&& other) noexcept
    : statement_(other.statement_), in_use_(other.in_use_), owned_(std::move(other.owned_)) {
  other.statement_ = nullptr;
  other.in_use_ = nullptr;
}

Stmt::~Stmt() {
  if (statement_ == nullptr) return;
  sqlite3_reset(statement_);
  sqlite3_clear_bindings(statement_);
  if (in_use_ != nullptr) *in_use_ = false;
}

void Stmt::check(int rc) const {
  if (rc != SQLITE_OK) throw SQLite::Exception(sqlite3_db_handle(statement_), rc);
}

Stmt& Stmt::bind(int index, std::int64_t value) {
  check(sqlite3_bind_int64(statement_, index, value));
  return *this;
}

Stmt& Stmt::bind(int index, std::string_view value) {
  // A null pointer would bind SQL NULL instead of the empty text.
  const char* data = value.data() != nullptr ? value.data() : "";
  check(sqlite3_bind_text64(statement_, index, data, value.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
  return *this;
}

Stmt& Stmt::bind(int index, double value) {
  check(sqlite3_bind_double(statement_, index, value));
  return *this;
}

Stmt& Stmt::bind_null(int index) {
  check(sqlite3_bind_null(statement_, index));
  return *this;
}

bool Stmt::step() {
  const int rc = sqlite3_step(statement_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  if (rc == SQLITE_INTERRUPT && t_read_limit_passed) {
    const auto limit = *std::exchange(t_read_limit_passed, std::nullopt);
    throw ReadTimeLimitExceeded(limit);
  }
  throw SQLite::Exception(sqlite3_db_handle(statement_), rc);
}

void Stmt::run() {
  while (step()) {
  }
}

bool Stmt::is_null(int column) const {
  return sqlite3_column_type(statement_, column) == SQLITE_NULL;
}

bool Stmt::is_integer(int column) const {
  return sqlite3_column_type(statement_, column) == SQLITE_INTEGER;
}

bool Stmt::is_text(int column) const {
  return sqlite3_column_type(statement_, column) == SQLITE_TEXT;
}

std::int64_t Stmt::int64(int column) const {
  return sqlite3_column_int64(statement_, column);
}

double Stmt::real(int column) const {
  return sqlite3_column_double(statement_, column);
}

std::string Stmt::text(int column) const {
  const auto* bytes = sqlite3_column_text(statement_, column);
  if (bytes == nullptr) return {};
  return std::string(reinterpret_cast<const char*>(bytes),
                     static_cast<std::size_t>(sqlite3_column_bytes(statement_, column)));
}

Conn::Conn(std::unique_ptr<SQLite::Database> database) : database_(std::move(database)) {}

Conn::~Conn() {
  // Statements must be finalised before the connection closes.
  cache_.clear();
}

StatementHandle Conn::compile(std::string_view sql) {
  sqlite3_stmt* statement = nullptr;
  const int rc = sqlite3_prepare_v2(database_->getHandle(), sql.data(),
                                    static_cast<int>(sql.size()), &statement, nullptr);
  StatementHandle handle(statement);
  if (rc != SQLITE_OK) throw SQLite::Exception(database_->getHandle(), rc);
  return handle;
}

Stmt Conn::prepare(std::string_view sql) {
  auto it = cache_.find(sql);
  if (it == cache_.end()) {
    it = cache_.emplace(std::string(sql), CachedStatement{compile(sql), false}).first;
  }
  CachedStatement& slot = it->second;
  if (slot.in_use) {
    StatementHandle fresh = compile(sql);
    sqlite3_stmt* raw = fresh.get();
    return Stmt(raw, nullptr, std::move(fresh));
  }
  slot.in_use = true;
  return Stmt(slot.statement.get(), &slot.in_use, nullptr);
}

void Conn::exec(const std::string& sql) {
  database_->exec(sql);
}

sqlite3* Conn::handle() const {
  return database_->getHandle();
}

std::int64_t Conn::last_insert_rowid() const {
  return database_->getLastInsertRowid();
}

bool Conn::in_transaction() const {
  return sqlite3_get_autocommit(database_->getHandle()) == 0;
}

int Conn::changes() const {
  return database_->getChanges();
}

std::optional<std::int64_t> Conn::query_int64(std::string_view sql) {
  Stmt stmt = prepare(sql);
  if (!stmt.step()) return std::nullopt;
  return stmt.int64(0);
}

std::optional<std::int64_t> Conn::query_int64_bound(std::string_view sql, std::int64_t key) {
  Stmt stmt = prepare(sql);
  stmt.bind(1, key);
  if (!stmt.step()) return std::nullopt;
  return stmt.int64(0);
}

void Conn::after_calls(std::function<void(Conn&)> work) {
  if (after_calls_ == nullptr) {
    work(*this);
  } else {
    after_calls_->push_back(std::move(work));
  }
}

ReaderPool::ReaderPool(std::filesystem::path path) : path_(std::move(path)) {}

ReaderPool::~ReaderPool() = default;

std::unique_ptr<Conn> ReaderPool::take() {
  {
    const std::lock_guard lock(mutex_);
    if (!idle_.empty()) {
      auto conn = std::move(idle_.back());
      idle_.pop_back();
      return conn;
    }
  }
  if (t_wait_free.active) give_up("no idle reader connection");
  return open_reader(path_);
}

void ReaderPool::give_back(std::unique_ptr<Conn> conn) {
  if (conn->in_transaction()) return;
  const std::lock_guard lock(mutex_);
  idle_.push_back(std::move(conn));
}

ReadGuard::ReadGuard(ReaderPool& pool, std::unique_ptr<Conn> conn)
    : pool_(pool), conn_(std::move(conn)) {
  const bool wait_free = t_wait_free.active;
  const auto limit = pool_.time_limit();
  if (wait_free || limit) {
    interruption_ = std::make_unique<ReadInterruption>();
    interruption_->wait_free = wait_free;
    interruption_->limit = limit;
    if (limit) interruption_->deadline = std::chrono::steady_clock::now() + *limit;
    sqlite3_progress_handler(conn_->handle(), kProgressSteps, interrupt_read, interruption_.get());
  }
  if (wait_free) sqlite3_busy_handler(conn_->handle(), give_up_on_busy, nullptr);
  conn_->prepare("BEGIN").run();
}

ReadGuard::~ReadGuard() {
  if (conn_ == nullptr) return;
  // The handler's state goes with the guard, and the connection's next guard may need none. A
  // statement cut short outside Stmt (an exec) left its mark, which no later interruption may
  // take for its own.
  if (interruption_) {
    sqlite3_progress_handler(conn_->handle(), 0, nullptr, nullptr);
    t_read_limit_passed.reset();
  }
  if (interruption_ && interruption_->wait_free) {
    sqlite3_busy_timeout(conn_->handle(), static_cast<int>(kBusyTimeout.count()));
  }
  try {
    conn_->prepare("COMMIT").run();
  } catch (...) {
    // The pool closes a connection whose transaction is still open.
  }
  pool_.give_back(std::move(conn_));
}

Db::Db(std::unique_ptr<SQLite::Database> writer, std::filesystem::path path)
    : conn_(std::move(writer)),
      wal_bound_(conn_.handle(), kBusyTimeout),
      readers_(std::move(path)),
      writer_([this] { write_loop(); }) {}

Db::~Db() {
  {
    const std::lock_guard lock(queue_mutex_);
    stopping_ = true;
  }
  queued_.notify_one();
  writer_.join();
}

ReadGuard Db::read() {
  auto conn = readers_.take();
  return ReadGuard(readers_, std::move(conn));
}

namespace {
thread_local bool t_serves_calls = false;
}  // namespace

void serve_calls_on_this_thread() {
  t_serves_calls = true;
}

void give_up_write_without_waiting() {
  if (t_wait_free.active) give_up("a write waits for its commit");
}

void Db::submit(WriteItem& item) {
  give_up_write_without_waiting();
  item.queued_at_ = std::chrono::steady_clock::now();
  bool wake = false;
  {
    const std::lock_guard lock(queue_mutex_);
    if (stopping_) throw std::runtime_error("the database is closing: the write was not made");
    queue_.push_back(&item);
    wake = std::exchange(writer_idle_, false);
  }
  metrics::record_write_queued();
  // Only a writer that waits needs the system call; a busy one takes the item with its next
  // group.
  if (wake) queued_.notify_one();
}

namespace {

// A write whose caller's thread waits for it.
class BlockingWrite final : public WriteItem {
 public:
  explicit BlockingWrite(const std::function<void(Conn&)>& work) : work_(work) {}
  void run(Conn& conn) override { work_(conn); }
  // The promise's state is shared, so the waiter may return and end this object while
  // set_value still runs; the error is read only after that.
  void finish() noexcept override {
    error_ = take_error();
    done_.set_value();
  }
  // Once the write is done: what undid it, if anything did.
  void wait() {
    done_.get_future().get();
    if (error_) std::rethrow_exception(error_);
  }

 private:
  const std::function<void(Conn&)>& work_;
  std::exception_ptr error_;
  std::promise<void> done_;
};

}  // namespace

void Db::commit_grouped(const std::function<void(Conn&)>& work) {
  if (std::this_thread::get_id() == writer_.get_id()) {
    throw std::logic_error("a write waited for its commit on the writer thread");
  }
  if (t_serves_calls)
    throw std::logic_error("a write waited for its commit on a thread that serves calls");
  BlockingWrite item(work);
  submit(item);
  item.wait();
}

void Db::write_loop() {
  threads::name_this_thread("orvo-writer");
  std::vector<WriteItem*> group;
  for (;;) {
    {
      std::unique_lock lock(queue_mutex_);
      if (queue_.empty() && !stopping_) {
        writer_idle_ = true;
        queued_.wait(lock, [&] { return !queue_.empty() || stopping_; });
        writer_idle_ = false;
      }
      // A stop ends the writer only once everything queued before it is done.
      if (queue_.empty()) return;
      take_group(group);
    }
    const auto started = std::chrono::steady_clock::now();
    for (const WriteItem* item : group) metrics::record_write_started(started - item->queued_at_);
    {
      const DbGuard guard = lock();
      run_group(*guard, group);
    }
    for (WriteItem* item : group) item->finish();
    group.clear();
  }
}

void Db::take_group(std::vector<WriteItem*>& group) {
  std::size_t bytes = 0;
  while (!queue_.empty() && group.size() < kMaxGroupCalls) {
    WriteItem* next = queue_.front();
    if (!group.empty() && bytes + next->bytes > kMaxGroupBytes) break;
    bytes += next->bytes;
    group.push_back(next);
    queue_.pop_front();
  }
}

void Db::run_group(Conn& conn, const std::vector<WriteItem*>& group) noexcept {
  std::vector<std::function<void(Conn&)>> after_calls;
  try {
    Transaction transaction(conn);
    conn.after_calls_ = &after_calls;
    for (WriteItem* item : group) {
      const std::size_t kept = after_calls.size();
      Savepoint savepoint(conn, "grouped_work");
      try {
        item->run(conn);
      } catch (...) {
        item->error_ = std::current_exception();
      }
      require_open_transaction(conn);
      // An undo that fails fails the whole group rather than commit part of this member's work.
      if (item->error_) {
        savepoint.rollback();
        after_calls.resize(kept);
      } else {
        savepoint.release();
      }
    }
    conn.after_calls_ = nullptr;
    for (const auto& work : after_calls) work(conn);
    require_open_transaction(conn);
    const auto flush_started = std::chrono::steady_clock::now();
    transaction.commit();
    metrics::record_commit_group(group.size(), std::chrono::steady_clock::now() - flush_started);
  } catch (...) {
    conn.after_calls_ = nullptr;
    // The transaction rolled back as this unwound: nothing of the group was committed, so every
    // member fails, with its own error if it had one.
    const std::exception_ptr failure = std::current_exception();
    for (WriteItem* item : group) {
      if (!item->error_) item->error_ = failure;
    }
  }
}

}  // namespace orvo::db
