#pragma once
// manifest.json of a backup: what was copied, with the size and SHA-256 of every file, so that
// restore and verify can tell a sound backup from a damaged one.
//
//   {"blobs":[{"attachment_id":7,"path":"attachments/0/7/a.pdf","sha256":"…","size":1234}],
//    "created_at":"2026-12-14 13:53:02","database":{"path":"collab.db","sha256":"…","size":4096},
//    "format":1,"schema_version":1,"server_version":"0.5.0","tables":{"messages":3,…}}
//
// A blob belongs to an attachment ("attachment_id") or a document ("document_id"); its path is
// relative to the backup's files/ folder, as the database row names it.

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "file_facts.hpp"

namespace orvo::admin {

inline constexpr std::string_view kManifestFile = "manifest.json";
inline constexpr std::string_view kDatabaseFile = "collab.db";
inline constexpr std::string_view kFilesDir = "files";

// A blob that a database row names: the row's table ("attachment" or "document"), its id and
// the blob's relative path.
struct BlobRef {
  std::string owner;
  std::int64_t id = 0;
  std::string path;

  // "attachment 7" / "document 3"
  std::string name() const;
};

struct BlobEntry {
  BlobRef ref;
  FileFact fact;
};

struct Manifest {
  std::string server_version;
  int schema_version = 0;
  std::string created_at;
  FileFact database;
  std::map<std::string, std::int64_t> tables;
  std::vector<BlobEntry> blobs;
};

std::string to_text(const Manifest& manifest);

// Reads DIR/manifest.json. Throws std::runtime_error naming the file and what is wrong with it
// when it is missing, not JSON or lacks a member.
Manifest read_manifest(const std::filesystem::path& backup_dir);

}  // namespace orvo::admin
