// The blob store's path guard, over a small tree with symbolic links that lead back in, out,
// up, nowhere and in a circle: a path it accepts must lead, once the store has created the
// directories it names, to a place inside the root.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "blobs/storage.hpp"
#include "fuzz_check.hpp"
#include "temp_dir.hpp"

namespace {

namespace fs = std::filesystem;

// The root and a sibling outside it.
class Tree {
 public:
  Tree() : root_(dir_.path() / "root") {
    fs::create_directories(root_ / "sub/deeper");
    fs::create_directories(dir_.path() / "outside");
    fs::create_directory_symlink("sub/deeper", root_ / "in_link");
    fs::create_directory_symlink(dir_.path() / "outside", root_ / "out_link");
    fs::create_directory_symlink("..", root_ / "sub/up_link");
    fs::create_symlink("missing", root_ / "dangling");
    fs::create_symlink("loop", root_ / "loop");
  }
  const fs::path& root() const { return root_; }

 private:
  orvo::fuzz::TempDir dir_;
  fs::path root_;
};

const fs::path& root() {
  static const Tree tree;
  static const fs::path canonical = fs::canonical(tree.root());
  return canonical;
}

// Where the system would reach `full` after the store had created its missing directories:
// what exists is walked by the system itself, links followed; a new directory is plain, so
// ".." out of it returns to where it was made. (Lexical clean-up of the missing part, as
// weakly_canonical does, would take "new/../link/.." for the directory holding the link rather
// than the parent of its target.) Empty when the walk would fail, so nothing could be created.
std::optional<fs::path> reached_after_creating(const fs::path& full) {
  fs::path existing = "/";
  std::vector<fs::path> created;
  std::error_code ec;
  for (const auto& part : full.relative_path()) {
    if (part.empty() || part == ".") continue;
    if (!created.empty()) {
      if (part == "..") {
        created.pop_back();
      } else {
        created.push_back(part);
      }
      continue;
    }
    if (!fs::is_directory(existing, ec)) return std::nullopt;
    const fs::path next = existing / part;
    if (fs::exists(next, ec)) {
      existing = fs::canonical(next, ec);
      if (ec) return std::nullopt;
      continue;
    }
    // A dangling or unreadable link cannot become a directory.
    if (ec || fs::is_symlink(fs::symlink_status(next, ec))) return std::nullopt;
    created.push_back(part);
  }
  for (const auto& part : created) existing /= part;
  return existing;
}

bool inside(const fs::path& path, const fs::path& dir) {
  return std::mismatch(dir.begin(), dir.end(), path.begin(), path.end()).first == dir.end();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view path(reinterpret_cast<const char*>(data), size);
  fs::path full;
  try {
    full = orvo::LocalBackend::full_path(root(), path);
  } catch (const orvo::StorageError&) {
    return 0;
  }
  FUZZ_REQUIRE(path.find('\0') == std::string_view::npos);
  // The guard may accept a path the system cannot walk (too long, through a file); nothing can
  // be created there either.
  const auto reached = reached_after_creating(full);
  if (!reached) return 0;
  FUZZ_REQUIRE(inside(*reached, root()));
  return 0;
}
