#include "db/wal_bound.hpp"

#include <sqlite3.h>

#include <thread>

#include "log/log.hpp"

namespace orvo::db {

namespace {

constexpr std::string_view kLogTarget = "orvo_roduzoriri_server::db";
constexpr std::chrono::microseconds kRestartRetryPause{200};

// SQLite's busy handler would retry the lock of a read slot it found in use, and reads that
// overlap keep a slot in use for good even once its readers see the whole log. So each attempt
// runs without the handler and the next one looks at the readers afresh: reads that began after
// the log was copied back read the database file and hold nothing up.
int restart_log(sqlite3* writer, const char* schema) {
  const auto deadline = std::chrono::steady_clock::now() + kWalRestartWait;
  for (;;) {
    const int rc =
        sqlite3_wal_checkpoint_v2(writer, schema, SQLITE_CHECKPOINT_RESTART, nullptr, nullptr);
    if (rc != SQLITE_BUSY || std::chrono::steady_clock::now() >= deadline) return rc;
    std::this_thread::sleep_for(kRestartRetryPause);
  }
}

}  // namespace

WalBound::WalBound(sqlite3* writer, std::chrono::milliseconds busy_wait) : busy_wait_(busy_wait) {
  sqlite3_wal_hook(writer, &WalBound::after_commit, this);
}

int WalBound::after_commit(void* self, sqlite3* writer, const char* schema, int frames) {
  static_cast<WalBound*>(self)->checkpoint(writer, schema, frames);
  return SQLITE_OK;
}

void WalBound::checkpoint(sqlite3* writer, const char* schema, int frames) {
  if (frames < kWalCheckpointFrames) return;
  int rc = SQLITE_OK;
  if (frames < restart_at_) {
    rc = sqlite3_wal_checkpoint_v2(writer, schema, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
  } else {
    sqlite3_busy_timeout(writer, 0);
    rc = restart_log(writer, schema);
    sqlite3_busy_timeout(writer, static_cast<int>(busy_wait_.count()));
    restart_at_ = rc == SQLITE_OK ? kWalRestartFrames : frames + kWalRestartFrames;
  }
  // Busy only means that reads still needed part of the log; a later commit tries again.
  if (rc != SQLITE_OK && rc != SQLITE_BUSY) {
    ORVO_LOG(log::Level::Warn, kLogTarget, "Checkpoint failed",
             log::Field("error", sqlite3_errstr(rc)));
  }
}

}  // namespace orvo::db
