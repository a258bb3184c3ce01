#include "db/snapshot_copy.hpp"

#include <SQLiteCpp/Database.h>
#include <sqlite3.h>

#include <chrono>
#include <memory>
#include <string>
#include <system_error>
#include <thread>

#include "db/db.hpp"
#include "db/file_checks.hpp"
#include "db/transaction.hpp"
#include "util/files.hpp"

namespace orvo::db {

namespace {

// About 4 MiB of 4 KiB pages between progress reports.
constexpr int kPagesPerStep = 1024;

struct BackupFinisher {
  void operator()(sqlite3_backup* backup) const { sqlite3_backup_finish(backup); }
};
using Backup = std::unique_ptr<sqlite3_backup, BackupFinisher>;

// Copies every page of `source` into `target`, reporting each step.
void copy_pages(Conn& source, SQLite::Database& target, std::uint64_t page_size,
                CopyProgress& progress) {
  const Backup backup(sqlite3_backup_init(target.getHandle(), "main", source.handle(), "main"));
  if (!backup) throw SQLite::Exception(target.getHandle());
  bool started = false;
  int copied = 0;
  for (;;) {
    const int rc = sqlite3_backup_step(backup.get(), kPagesPerStep);
    if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_BUSY && rc != SQLITE_LOCKED) {
      throw SQLite::Exception(sqlite3_errstr(rc), rc);
    }
    const int total = sqlite3_backup_pagecount(backup.get());
    if (!started) {
      progress.started(page_size * static_cast<std::uint64_t>(total));
      started = true;
    }
    const int done = total - sqlite3_backup_remaining(backup.get());
    progress.copied(page_size * static_cast<std::uint64_t>(done - copied));
    copied = done;
    if (rc == SQLITE_DONE) break;
    if (rc == SQLITE_BUSY || rc == SQLITE_LOCKED) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  progress.finished();
}

}  // namespace

void copy_snapshot(const std::filesystem::path& live, const std::filesystem::path& copy,
                   CopyProgress& progress) {
  const auto source = open_read_only(live);
  // The snapshot: pages copied in later steps come from the same moment as the first ones.
  // Without a transaction held open, each step would read afresh, and SQLite restarts a backup
  // whenever another process has written meanwhile, which under steady writes never ends.
  const ReadTransaction snapshot(*source);
  source->query_int64("SELECT count(*) FROM sqlite_schema");
  const auto page_size =
      static_cast<std::uint64_t>(source->query_int64("PRAGMA page_size").value());

  if (const int error = create_private_file(copy)) {
    throw std::system_error(error, std::system_category(), "cannot create " + copy.string());
  }
  SQLite::Database target(copy.string(), SQLite::OPEN_READWRITE);
  copy_pages(*source, target, page_size, progress);
  target.exec("PRAGMA journal_mode = DELETE");
}

}  // namespace orvo::db
