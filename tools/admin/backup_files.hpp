#pragma once
// The files of a backup against its manifest: the one check that restore runs before it writes
// anything and that verify runs on a backup.

#include <filesystem>
#include <string>
#include <vector>

#include "manifest.hpp"
#include "progress.hpp"

namespace orvo::admin {

// Where a blob of the backup in `dir` lies; throws StorageError when its path would leave files/.
std::filesystem::path backup_blob_path(const std::filesystem::path& dir, const std::string& path);

// One line per file of the backup in `dir` that is missing or whose size or SHA-256 differs
// from `manifest`, naming the file and the row it belongs to.
std::vector<std::string> check_backup_files(const std::filesystem::path& dir,
                                            const Manifest& manifest, Progress& progress);

// "files/attachments/0/7/a.pdf (attachment 7)"
std::string describe(const BlobRef& ref);

}  // namespace orvo::admin
