#pragma once
// The server's database file as the admin tool reads it: a consistent copy of a live file, and
// the facts and checks that backup, restore and verify need. Nothing here writes to the file it
// reads; the statements are the engine's (db/file_checks.hpp, db/snapshot_copy.hpp). SQLite
// errors are thrown as SQLite::Exception.

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "manifest.hpp"
#include "progress.hpp"

namespace orvo::db {
class Conn;
}

namespace orvo::admin {

// Copies the database at `live` into the new file `copy` (mode 0600) as it was at one moment,
// while the server goes on writing: SQLite's online backup, page by page inside one read
// transaction of `live`, so the copy is one snapshot and the server's writers never wait for it.
// The copy keeps its journal in a file of its own (rollback mode), so it is complete by itself
// and opens without side files. Progress counts the pages' bytes.
void copy_database(const std::filesystem::path& live, const std::filesystem::path& copy,
                   Progress& progress);

// A read-only connection to a database file; it waits up to 5 s for a writer's lock. The checks
// run inside one read transaction each, so a live file that changes meanwhile gives no false
// finding.
class DatabaseFile {
 public:
  explicit DatabaseFile(const std::filesystem::path& path);
  ~DatabaseFile();
  DatabaseFile(const DatabaseFile&) = delete;
  DatabaseFile& operator=(const DatabaseFile&) = delete;

  // PRAGMA user_version: the layout the server wrote.
  int schema_version();
  // Rows of every table (and of the search index), not of SQLite's own or the index's inner
  // tables.
  std::map<std::string, std::int64_t> table_counts();
  // The blobs that attachment and document rows name, in id order. Rows without a path (an
  // upload still being written) name none.
  std::vector<BlobRef> blob_refs();
  // Whether the row of `ref` still names its path.
  bool still_names(const BlobRef& ref);

  // One line per finding of PRAGMA integrity_check; empty when it answers "ok".
  std::vector<std::string> integrity_problems();
  // One line per message whose search-index entry is missing or holds other text, and per
  // index entry that names no live message (deleted messages are not indexed).
  std::vector<std::string> search_index_problems();

 private:
  std::filesystem::path path_;
  std::unique_ptr<db::Conn> db_;
};

}  // namespace orvo::admin
