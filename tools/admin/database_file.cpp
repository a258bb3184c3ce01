#include "database_file.hpp"

#include <sqlite3.h>

#include <chrono>
#include <system_error>
#include <thread>

#include <SQLiteCpp/Backup.h>
#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <fmt/format.h>

#include "util/files.hpp"

namespace orvo::admin {

namespace {

namespace fs = std::filesystem;

constexpr int kBusyTimeoutMs = 5000;
// About 4 MiB of 4 KiB pages between progress reports.
constexpr int kPagesPerStep = 1024;

// A message is live while its record parses and has no deletion time; only live messages are
// in the search index.
constexpr const char* kLive =
    "(json_valid(m.data) AND json_extract(m.data, '$.deleted_at') IS NULL)";

// Ends a read transaction however the checks inside it end.
class ReadTransaction {
 public:
  explicit ReadTransaction(SQLite::Database& db) : db_(db) { db_.exec("BEGIN"); }
  ~ReadTransaction() { db_.tryExec("COMMIT"); }
  ReadTransaction(const ReadTransaction&) = delete;
  ReadTransaction& operator=(const ReadTransaction&) = delete;

 private:
  SQLite::Database& db_;
};

std::vector<std::int64_t> ids(SQLite::Database& db, const std::string& sql) {
  std::vector<std::int64_t> found;
  SQLite::Statement query(db, sql);
  while (query.executeStep()) found.push_back(query.getColumn(0).getInt64());
  return found;
}

}  // namespace

void copy_database(const fs::path& live, const fs::path& copy, Progress& progress) {
  SQLite::Database source(live.string(), SQLite::OPEN_READONLY);
  source.setBusyTimeout(kBusyTimeoutMs);
  // The snapshot: pages copied in later steps come from the same moment as the first ones.
  // Without a transaction held open, each step would read afresh, and SQLite restarts a backup
  // whenever another process has written meanwhile, which under steady writes never ends.
  const ReadTransaction snapshot(source);
  source.execAndGet("SELECT count(*) FROM sqlite_schema");
  const auto page_size =
      static_cast<std::uint64_t>(source.execAndGet("PRAGMA page_size").getInt64());

  if (const int error = create_private_file(copy)) {
    throw std::system_error(error, std::system_category(), "cannot create " + copy.string());
  }
  SQLite::Database target(copy.string(), SQLite::OPEN_READWRITE);
  {
    SQLite::Backup backup(target, source);
    bool started = false;
    int copied = 0;
    for (;;) {
      const int rc = backup.executeStep(kPagesPerStep);
      if (!started) {
        progress.begin("database",
                       page_size * static_cast<std::uint64_t>(backup.getTotalPageCount()));
        started = true;
      }
      const int done = backup.getTotalPageCount() - backup.getRemainingPageCount();
      progress.add_bytes(page_size * static_cast<std::uint64_t>(done - copied));
      copied = done;
      if (rc == SQLITE_DONE) break;
      if (rc == SQLITE_BUSY || rc == SQLITE_LOCKED) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }
    progress.end();
  }
  target.exec("PRAGMA journal_mode = DELETE");
}

DatabaseFile::DatabaseFile(const fs::path& path)
    : path_(path), db_(std::make_unique<SQLite::Database>(path.string(), SQLite::OPEN_READONLY)) {
  db_->setBusyTimeout(kBusyTimeoutMs);
}

DatabaseFile::~DatabaseFile() = default;

int DatabaseFile::schema_version() {
  return db_->execAndGet("PRAGMA user_version").getInt();
}

std::map<std::string, std::int64_t> DatabaseFile::table_counts() {
  const ReadTransaction transaction(*db_);
  std::vector<std::string> names;
  {
    SQLite::Statement tables(*db_,
                             "SELECT name FROM pragma_table_list WHERE schema = 'main' "
                             "AND type IN ('table', 'virtual') AND name NOT LIKE 'sqlite\\_%' "
                             "ESCAPE '\\' ORDER BY name");
    while (tables.executeStep()) names.push_back(tables.getColumn(0).getString());
  }
  std::map<std::string, std::int64_t> counts;
  for (const auto& name : names) {
    // The name comes from the file's own schema; quoting keeps any name a name.
    std::string quoted = "\"";
    for (const char c : name) quoted += c == '"' ? std::string("\"\"") : std::string(1, c);
    counts[name] = db_->execAndGet("SELECT count(*) FROM " + quoted + "\"").getInt64();
  }
  return counts;
}

std::vector<BlobRef> DatabaseFile::blob_refs() {
  const ReadTransaction transaction(*db_);
  std::vector<BlobRef> refs;
  for (const char* owner : {"attachment", "document"}) {
    SQLite::Statement query(
        *db_, fmt::format("SELECT id, json_extract(data, '$.storage_path') FROM {}s "
                          "WHERE json_valid(data) AND json_type(data, '$.storage_path') = 'text' "
                          "ORDER BY id",
                          owner));
    while (query.executeStep()) {
      refs.push_back({owner, query.getColumn(0).getInt64(), query.getColumn(1).getString()});
    }
  }
  return refs;
}

bool DatabaseFile::still_names(const BlobRef& ref) {
  SQLite::Statement query(*db_, fmt::format("SELECT 1 FROM {}s WHERE id = ?1 AND json_valid(data) "
                                            "AND json_extract(data, '$.storage_path') = ?2",
                                            ref.owner));
  query.bind(1, ref.id);
  query.bind(2, ref.path);
  return query.executeStep();
}

std::vector<std::string> DatabaseFile::integrity_problems() {
  std::vector<std::string> problems;
  SQLite::Statement check(*db_, "PRAGMA integrity_check");
  while (check.executeStep()) {
    const std::string line = check.getColumn(0).getString();
    if (line != "ok")
      problems.push_back(fmt::format("{}: integrity check: {}", path_.string(), line));
  }
  return problems;
}

std::vector<std::string> DatabaseFile::search_index_problems() {
  const ReadTransaction transaction(*db_);
  std::vector<std::string> problems;
  for (const auto id :
       ids(*db_, fmt::format("SELECT m.id FROM messages m WHERE {} AND NOT EXISTS "
                             "(SELECT 1 FROM messages_fts f WHERE f.rowid = m.id) ORDER BY m.id",
                             kLive))) {
    problems.push_back(fmt::format("message {}: live but missing from the search index", id));
  }
  for (const auto id : ids(*db_, fmt::format("SELECT f.rowid FROM messages_fts f WHERE NOT EXISTS "
                                             "(SELECT 1 FROM messages m WHERE m.id = f.rowid AND "
                                             "{}) ORDER BY f.rowid",
                                             kLive))) {
    problems.push_back(fmt::format("search index: entry {} names no live message", id));
  }
  for (const auto id :
       ids(*db_, fmt::format("SELECT m.id FROM messages m JOIN messages_fts f ON f.rowid = m.id "
                             "WHERE {} AND f.content IS NOT json_extract(m.data, '$.content') "
                             "ORDER BY m.id",
                             kLive))) {
    problems.push_back(fmt::format("message {}: the search index holds other text", id));
  }
  for (const auto id :
       ids(*db_, fmt::format("SELECT m.id FROM messages m JOIN messages_fts f ON f.rowid = m.id "
                             "WHERE {} AND f.channel IS NOT m.channel_id ORDER BY m.id",
                             kLive))) {
    problems.push_back(
        fmt::format("message {}: the search index files it under another channel", id));
  }
  return problems;
}

}  // namespace orvo::admin
