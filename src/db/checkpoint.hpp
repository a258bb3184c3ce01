#pragma once
// Folding the write-ahead log back into the database file, as a stop does last, so that the
// file left behind is whole on its own and the log is empty.

#include <chrono>
#include <cstdint>
#include <filesystem>

namespace orvo::db {

struct CheckpointOutcome {
  // False when a transaction still open elsewhere kept part of the log (the log is then left
  // as it is; SQLite recovers from it on the next open, so nothing is lost).
  bool complete = false;
  std::int64_t log_frames = 0;     // frames in the log when the checkpoint began
  std::int64_t copied_frames = 0;  // of those, frames written into the database file
};

// Checkpoints the database at `path` in TRUNCATE mode through a connection of its own, so that
// it needs neither the server's lock nor its connection. Waits up to `busy_wait` for a writer
// to finish. Throws std::runtime_error when the file cannot be opened or the checkpoint fails.
CheckpointOutcome checkpoint_wal(const std::filesystem::path& path,
                                 std::chrono::milliseconds busy_wait);

}  // namespace orvo::db
