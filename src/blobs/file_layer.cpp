/*
 * Carries out the store's file-system steps with direct system calls and reports each as 0 or an
 * errno value. The object keeps no state, so one shared instance can serve every caller. Ordering
 * is left to the callers, who sync a file before renaming it and its directory afterwards.
 */
#include "blobs/file_layer.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "util/files.hpp"

namespace orvo {

namespace {

class SystemFileLayer final : public FileLayer {
 public:
  int write_temporary(const std::filesystem::path& dir, std::string_view bytes,
                      std::filesystem::path& created) override {
    return create_private_temporary(dir, bytes, created);
  }

  int sync(const std::filesystem::path& path) override {
    // fsync flushes the file itself, whichever descriptor names it; a directory opens only for
    // reading.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return errno;
    int error = 0;
    while (::fsync(fd) != 0) {
      if (errno == EINTR) continue;
      // Kept before close() below, which may change errno.
      error = errno;
      break;
    }
    ::close(fd);
    return error;
  }

  int rename(const std::filesystem::path& from, const std::filesystem::path& to) override {
    return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
  }

  int make_directory(const std::filesystem::path& path) override {
    if (::mkdir(path.c_str(), 0700) != 0) return errno;
    // The umask may have taken bits the owner needs.
    return ::chmod(path.c_str(), 0700) == 0 ? 0 : errno;
  }

  int remove(const std::filesystem::path& path) override {
    // Unlinks a file but calls rmdir for a directory, so one that still has entries is refused.
    return std::remove(path.c_str()) == 0 ? 0 : errno;
  }
};

}  // namespace

std::shared_ptr<FileLayer> system_file_layer() {
  static const auto layer = std::make_shared<SystemFileLayer>();
  return layer;
}

}  // namespace orvo
