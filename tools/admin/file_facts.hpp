#pragma once
// Whole-file work of the admin tool: hashing, copying while hashing, hard links with a copy as
// the fallback, and flushing to disk. Failures are thrown as std::system_error naming the path.

#include <cstdint>
#include <filesystem>
#include <string>

#include "progress.hpp"

namespace orvo::admin {

// A file's size and SHA-256 (lower-case hex).
struct FileFact {
  std::uint64_t size = 0;
  std::string sha256;

  bool operator==(const FileFact&) const = default;
};

FileFact hash_file(const std::filesystem::path& path, Progress& progress);

// Copies `from` into `to`, which must not exist yet and is created 0600, and returns the facts
// of the bytes written.
FileFact copy_file_hashed(const std::filesystem::path& from, const std::filesystem::path& to,
                          Progress& progress);

// Makes `to` a hard link to `from` when both lie on one file system that allows it, otherwise a
// copy; returns the facts of `to`. A missing `from` throws with the code ENOENT.
FileFact link_or_copy(const std::filesystem::path& from, const std::filesystem::path& to,
                      Progress& progress);

// True when nothing is at `path` or it is an empty directory; false for anything else.
bool absent_or_empty(const std::filesystem::path& path);

// Flushes the file system that holds `path` to disk.
void sync_file_system(const std::filesystem::path& path);

// Writes `content` as `path` by a rename, flushed to disk with its directory, mode 0600.
void write_durably(const std::filesystem::path& path, std::string_view content);

}  // namespace orvo::admin
