/*
 * Gives the admin commands their view of a database file by passing each question to the db layer
 * and turning the answers into this tool's own types and messages. copy_database makes a snapshot
 * of the live file and reports its steps as progress. DatabaseFile then opens a file, a copy or
 * the live one, read-only and answers from that one connection; its problem lists are empty when
 * nothing was found.
 */
#include "database_file.hpp"

#include <fmt/format.h>

#include "db/db.hpp"
#include "db/file_checks.hpp"
#include "db/snapshot_copy.hpp"

namespace orvo::admin {

namespace {

namespace fs = std::filesystem;

// The copy's steps as the "database" phase of the run's progress.
class CopyPhase final : public db::CopyProgress {
 public:
  // Keeps a reference, so the progress must outlive the copy; copy_database creates the phase on
  // its stack for just that one call.
  explicit CopyPhase(Progress& progress) : progress_(progress) {}
  void started(std::uint64_t total_bytes) override { progress_.begin("database", total_bytes); }
  void copied(std::uint64_t bytes) override { progress_.add_bytes(bytes); }
  void finished() override { progress_.end(); }

 private:
  Progress& progress_;
};

}  // namespace

void copy_database(const fs::path& live, const fs::path& copy, Progress& progress) {
  CopyPhase phase(progress);
  db::copy_snapshot(live, copy, phase);
}

// The path is kept beside the connection because the integrity messages name the file.
DatabaseFile::DatabaseFile(const fs::path& path) : path_(path), db_(db::open_read_only(path)) {}

DatabaseFile::~DatabaseFile() = default;

int DatabaseFile::schema_version() {
  return db::user_version(*db_);
}

std::map<std::string, std::int64_t> DatabaseFile::table_counts() {
  return db::table_row_counts(*db_);
}

std::vector<BlobRef> DatabaseFile::blob_refs() {
  std::vector<BlobRef> refs;
  // Not const, so that the strings can be moved out of the result, which is not used again.
  for (auto& blob : db::named_blobs(*db_)) {
    refs.push_back({std::move(blob.owner), blob.id, std::move(blob.path)});
  }
  return refs;
}

bool DatabaseFile::still_names(const BlobRef& ref) {
  // The triple is built in the same order, owner, id and path, in which blob_refs took it apart.
  return db::still_names(*db_, {ref.owner, ref.id, ref.path});
}

std::vector<std::string> DatabaseFile::integrity_problems() {
  std::vector<std::string> problems;
  for (const auto& line : db::integrity_findings(*db_)) {
    problems.push_back(fmt::format("{}: integrity check: {}", path_.string(), line));
  }
  return problems;
}

// All four kinds of finding come from one call, and the lines are grouped by kind, not by message.
// Unindexed message 12, for example, becomes "message 12: live but missing from the search index".
std::vector<std::string> DatabaseFile::search_index_problems() {
  const auto findings = db::search_index_findings(*db_);
  std::vector<std::string> problems;
  for (const auto id : findings.unindexed) {
    problems.push_back(fmt::format("message {}: live but missing from the search index", id));
  }
  // The opposite direction to the loop above: here the id is that of an index entry, and there is
  // no live message to name.
  for (const auto id : findings.orphaned) {
    problems.push_back(fmt::format("search index: entry {} names no live message", id));
  }
  for (const auto id : findings.other_text) {
    problems.push_back(fmt::format("message {}: the search index holds other text", id));
  }
  for (const auto id : findings.other_channel) {
    problems.push_back(
        fmt::format("message {}: the search index files it under another channel", id));
  }
  return problems;
}

}  // namespace orvo::admin
