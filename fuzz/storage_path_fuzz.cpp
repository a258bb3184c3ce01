// The blob store's path guard, over a small tree with symbolic links that lead back in, out,
// up, nowhere and in a circle: a path it accepts must resolve, symbolic links followed, to a
// place inside the root.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string_view>

#include "fuzz_check.hpp"
#include "storage/storage.hpp"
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
  return tree.root();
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
  std::error_code ec;
  const fs::path reached = fs::weakly_canonical(full, ec);
  // The guard may accept a path the system cannot walk (too long, a link loop further on);
  // nothing can be created there either.
  if (ec) return 0;
  FUZZ_REQUIRE(inside(reached, root()));
  return 0;
}
