#pragma once
// A consistent copy of a live database file, taken beside the server while it goes on writing.

#include <cstdint>
#include <filesystem>

namespace orvo::db {

// What the copy tells its caller as it goes.
class CopyProgress {
 public:
  // Once, after the first step: the bytes the copy will hold.
  virtual void started(std::uint64_t total_bytes) = 0;
  // After every step, the first among them: the bytes copied by it.
  virtual void copied(std::uint64_t bytes) = 0;
  // Once every page is copied, before the copy's journal setting is changed.
  virtual void finished() = 0;

 protected:
  ~CopyProgress() = default;
};

// Copies the database at `live` into the new file `copy` (mode 0600) as it was at one moment:
// SQLite's online backup, page by page inside one read transaction of `live`, so the copy is one
// snapshot and the server's writers never wait for it. The copy keeps its journal in a file of
// its own (rollback mode), so it is complete by itself and opens without side files.
// Throws std::system_error when `copy` cannot be created, and
// SQLite::Exception when a file cannot be read or written.
void copy_snapshot(const std::filesystem::path& live, const std::filesystem::path& copy,
                   CopyProgress& progress);

}  // namespace orvo::db
