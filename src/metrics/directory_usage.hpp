#pragma once
// What the files under a directory add up to, found by walking it. The walk costs a stat per
// file (about 8 µs here), so it stops after a given number of entries.

#include <cstdint>
#include <filesystem>

namespace orvo::metrics {

struct DirectoryUsage {
  std::uint64_t bytes = 0;  // sizes of the regular files seen
  std::uint64_t files = 0;  // regular files seen
  bool complete = true;     // false when the walk stopped at its bound: then both are lower
};

// Walks `root` (symbolic links are not followed) visiting at most `max_entries` entries of any
// kind. A missing root is empty; files that vanish during the walk count as nothing, and an
// error that ends the walk early makes it incomplete.
DirectoryUsage measure_directory(const std::filesystem::path& root, std::uint64_t max_entries);

// The size of one file; 0 when it does not exist or cannot be read.
std::uint64_t file_size_or_zero(const std::filesystem::path& path);

}  // namespace orvo::metrics
