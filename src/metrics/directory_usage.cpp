#include "metrics/directory_usage.hpp"

#include <system_error>

namespace orvo::metrics {

namespace fs = std::filesystem;

DirectoryUsage measure_directory(const fs::path& root, std::uint64_t max_entries) {
  DirectoryUsage usage;
  std::error_code ec;
  std::uint64_t visited = 0;
  // Unreadable subdirectories are skipped rather than ending the walk.
  fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec);
  if (ec) return usage;  // no root yet: nothing stored
  for (const fs::recursive_directory_iterator end; it != end; it.increment(ec)) {
    if (visited == max_entries) {
      usage.complete = false;
      break;
    }
    ++visited;
    std::error_code entry_ec;
    // A link is not followed: what it points to is counted where it lives, if in the store.
    if (!fs::is_regular_file(it->symlink_status(entry_ec))) continue;
    const std::uintmax_t size = it->file_size(entry_ec);
    if (entry_ec) continue;  // removed since it was listed
    usage.bytes += size;
    ++usage.files;
  }
  // A directory that vanished as the walk entered it ends the walk early.
  if (ec) usage.complete = false;
  return usage;
}

std::uint64_t file_size_or_zero(const fs::path& path) {
  std::error_code ec;
  const std::uintmax_t size = fs::file_size(path, ec);
  return ec ? 0 : size;
}

}  // namespace orvo::metrics
