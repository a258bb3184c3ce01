/*
 * Runs one truncating checkpoint on a short-lived connection and translates SQLite's single result
 * row into a CheckpointOutcome.
 */
#include "db/checkpoint.hpp"

#include <stdexcept>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

namespace orvo::db {

CheckpointOutcome checkpoint_wal(const std::filesystem::path& path,
                                 std::chrono::milliseconds busy_wait) {
  // SQLite::Exception is a std::runtime_error carrying SQLite's message.
  SQLite::Database database(path.string(), SQLite::OPEN_READWRITE);
  database.setBusyTimeout(static_cast<int>(busy_wait.count()));
  SQLite::Statement checkpoint(database, "PRAGMA wal_checkpoint(TRUNCATE)");
  if (!checkpoint.executeStep()) throw std::runtime_error("the checkpoint returned no row");
  // Column 0 is SQLite's busy flag, so 0 means complete; columns 1 and 2 are the log and copied
  // frames.
  return {checkpoint.getColumn(0).getInt() == 0, checkpoint.getColumn(1).getInt64(),
          checkpoint.getColumn(2).getInt64()};
}

}  // namespace orvo::db
