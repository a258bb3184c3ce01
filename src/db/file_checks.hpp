#pragma once
// Facts and checks of a database file as the admin tool reads it, beside the server or instead
// of it: nothing here writes to the file it reads. Each function that reads more than one
// statement does so inside one read transaction, so a live file that changes meanwhile gives no
// false finding. SQLite's errors are thrown as SQLite::Exception, whose text is SQLite's own.

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace orvo::db {

class Conn;

// A read-only connection to the file at `path` as it is: unlike open_reader it expects none of
// the server's settings, so that a file of any layout, or a damaged one, can be looked at. It
// waits up to kBusyTimeout for a writer's lock. Throws SQLite::Exception when the file cannot be
// opened; a file that is not a database opens, and its first statement throws.
std::unique_ptr<Conn> open_read_only(const std::filesystem::path& path);

// PRAGMA user_version: the layout the server wrote.
int user_version(Conn& conn);

// Rows of every table (and of the search index) by name, not of SQLite's own tables or the
// search index's inner ones.
std::map<std::string, std::int64_t> table_row_counts(Conn& conn);

// A blob that a row names: its table's kind ("attachment" or "document"), the row's id and the
// blob's path relative to the blob store.
struct NamedBlob {
  std::string owner;
  std::int64_t id = 0;
  std::string path;
};

// The blobs that attachment rows and then document rows name, each in id order. Rows without a
// path (an upload still being written) or whose record does not parse name none.
std::vector<NamedBlob> named_blobs(Conn& conn);

// Whether the row of `blob` still names its path. Throws std::invalid_argument for an owner
// other than "attachment" or "document".
bool still_names(Conn& conn, const NamedBlob& blob);

// The lines of PRAGMA integrity_check other than "ok": empty for a sound file.
std::vector<std::string> integrity_findings(Conn& conn);

// Where the search index and the live messages disagree, each list in id order. A message is
// live while its record parses and has no deletion time; only live messages are indexed.
struct SearchIndexFindings {
  std::vector<std::int64_t> unindexed;      // live messages without an entry
  std::vector<std::int64_t> orphaned;       // entries (by rowid) that name no live message
  std::vector<std::int64_t> other_text;     // live messages whose entry holds other text
  std::vector<std::int64_t> other_channel;  // live messages whose entry names another channel
};
SearchIndexFindings search_index_findings(Conn& conn);

}  // namespace orvo::db
