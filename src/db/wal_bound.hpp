#pragma once
// Keeping the write-ahead log to a bounded size while reads never pause.
//
// SQLite's automatic checkpoint is passive: it copies into the database file what no reader
// still needs, and the log starts over only when a write begins while no reader is using it.
// Reads on the pool overlap one another without a pause under load, so that moment may never
// come: the log, and the search through it that every read does, would grow for as long as the
// load lasts. Past `kWalRestartFrames` the writer waits up to `kWalRestartWait` for the reads
// still using the log to end and starts it over; reads that begin meanwhile read the database
// file, so they do not hold it up.

#include <chrono>

struct sqlite3;

namespace orvo::db {

// SQLite's default: a passive checkpoint after each commit that leaves this many frames or more.
inline constexpr int kWalCheckpointFrames = 1000;
// Frames after which the log is started over (about 16 MiB in 4 KiB pages).
inline constexpr int kWalRestartFrames = 4000;
inline constexpr std::chrono::milliseconds kWalRestartWait{100};

// Takes over the automatic checkpoint of the one writer connection. A restart that cannot
// happen within the wait (a long read, a backup's snapshot) is tried again once the log has
// grown by another `kWalRestartFrames`, so a held snapshot costs the writers one wait per step,
// not one per commit. A failed checkpoint never fails the commit that ran it: that commit is
// already durable, and the log stays whole.
class WalBound {
 public:
  // Installs itself on `writer`, which must be closed before this object goes. `busy_wait` is
  // the writer's usual wait for locks, which it gets back after each restart.
  WalBound(sqlite3* writer, std::chrono::milliseconds busy_wait);
  WalBound(const WalBound&) = delete;
  WalBound& operator=(const WalBound&) = delete;

 private:
  static int after_commit(void* self, sqlite3* writer, const char* schema, int frames);
  void checkpoint(sqlite3* writer, const char* schema, int frames);

  std::chrono::milliseconds busy_wait_;
  int restart_at_ = kWalRestartFrames;  // only touched by the writer, under its lock
};

}  // namespace orvo::db
