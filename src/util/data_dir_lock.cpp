#include "util/data_dir_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <system_error>

#include <fmt/format.h>

#include "util/files.hpp"

namespace orvo {

namespace {

std::string in_use_text(const std::filesystem::path& dir, std::optional<pid_t> holder) {
  if (!holder)
    return fmt::format("the data directory {} is in use by another process", dir.string());
  return fmt::format("the data directory {} is in use by process {}", dir.string(), *holder);
}

// The process id the holder wrote; nothing while it has not written it yet.
std::optional<pid_t> read_holder(int fd) {
  char text[24] = {};
  if (::pread(fd, text, sizeof text - 1, 0) <= 0) return std::nullopt;
  char* end = nullptr;
  const long pid = std::strtol(text, &end, 10);
  if (end == text || pid <= 0) return std::nullopt;
  return static_cast<pid_t>(pid);
}

// Whether `path` still names the file open as `fd`.
bool still_named(int fd, const std::filesystem::path& path) {
  struct stat held {};
  struct stat named {};
  return ::fstat(fd, &held) == 0 && ::stat(path.c_str(), &named) == 0 &&
         held.st_dev == named.st_dev && held.st_ino == named.st_ino;
}

[[noreturn]] void fail(int error, const std::string& what) {
  throw std::system_error(error, std::system_category(), what);
}

}  // namespace

DataDirInUse::DataDirInUse(const std::filesystem::path& dir, std::optional<pid_t> holder)
    : std::runtime_error(in_use_text(dir, holder)), holder_(holder) {}

DataDirLock::DataDirLock(const std::filesystem::path& dir) : file_(dir / kDataDirLockFile) {
  // A holder that removes the file as it lets go (restore does) leaves a lock on a file that no
  // name leads to any more; only the one the name leads to counts.
  for (;;) {
    if (const int error = create_private_file(file_))
      fail(error, "cannot create " + file_.string());
    fd_ = ::open(file_.c_str(), O_RDWR | O_CLOEXEC);
    if (fd_ < 0) {
      if (errno == ENOENT) continue;
      fail(errno, "cannot open " + file_.string());
    }
    if (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
      const int error = errno;
      const auto holder = read_holder(fd_);
      ::close(fd_);
      if (error == EWOULDBLOCK) throw DataDirInUse(dir, holder);
      fail(error, "cannot lock " + file_.string());
    }
    if (still_named(fd_, file_)) break;
    ::close(fd_);
  }
  const std::string pid = std::to_string(::getpid()) + "\n";
  if (::ftruncate(fd_, 0) != 0 ||
      ::pwrite(fd_, pid.data(), pid.size(), 0) != static_cast<ssize_t>(pid.size())) {
    const int error = errno;
    ::close(fd_);
    fail(error, "cannot write the process id into " + file_.string());
  }
}

DataDirLock::~DataDirLock() {
  ::close(fd_);
}

}  // namespace orvo
