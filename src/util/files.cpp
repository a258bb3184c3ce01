#include "util/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

namespace orvo {

namespace {

constexpr mode_t kPrivateFile = 0600;
constexpr mode_t kPrivateDirectory = 0700;

// Writes all of `content` and closes `fd`; returns 0 or the errno of the first failure.
int write_and_close(int fd, std::string_view content) {
  int error = 0;
  while (!content.empty()) {
    const ssize_t written = ::write(fd, content.data(), content.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      error = errno;
      break;
    }
    content.remove_prefix(static_cast<std::size_t>(written));
  }
  if (::close(fd) != 0 && error == 0) error = errno;
  return error;
}

// Opens `path` with `flags`, creating it with mode 0600 when it does not exist. O_EXCL tells
// whether this call created the file, and only then is the mode set: the umask may have taken
// bits the owner needs, and an existing file's mode is the operator's choice.
int open_private(const std::filesystem::path& path, int flags, int& error) {
  int fd = ::open(path.c_str(), flags | O_CREAT | O_EXCL | O_CLOEXEC, kPrivateFile);
  if (fd >= 0) {
    if (::fchmod(fd, kPrivateFile) != 0) {
      error = errno;
      ::close(fd);
      return -1;
    }
    return fd;
  }
  if (errno != EEXIST) {
    error = errno;
    return -1;
  }
  fd = ::open(path.c_str(), flags | O_CLOEXEC);
  if (fd < 0) error = errno;
  return fd;
}

}  // namespace

int write_file(const std::filesystem::path& path, std::string_view content) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return errno;
  return write_and_close(fd, content);
}

int create_private_temporary(const std::filesystem::path& dir, std::string_view content,
                             std::filesystem::path& created) {
  std::string temporary = dir / ".replace-XXXXXX";
  const int fd = ::mkostemp(temporary.data(), O_CLOEXEC);  // mode 0600
  if (fd < 0) return errno;
  const int error = write_and_close(fd, content);
  if (error != 0) {
    ::unlink(temporary.c_str());
    return error;
  }
  created = std::move(temporary);
  return 0;
}

int create_private_file(const std::filesystem::path& path) {
  int error = 0;
  const int fd = open_private(path, O_RDONLY, error);
  if (fd < 0) return error;
  ::close(fd);
  return 0;
}

void create_private_directories(const std::filesystem::path& dir, std::error_code& ec) {
  ec.clear();
  std::vector<std::filesystem::path> missing;
  for (std::filesystem::path at = dir; !at.empty(); at = at.parent_path()) {
    struct stat info {};
    if (::stat(at.c_str(), &info) == 0) {
      if (!S_ISDIR(info.st_mode)) ec = std::make_error_code(std::errc::not_a_directory);
      break;
    }
    missing.push_back(at);
    if (at == at.parent_path()) break;
  }
  if (ec) return;
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (::mkdir(it->c_str(), kPrivateDirectory) != 0) {
      if (errno == EEXIST) continue;  // made meanwhile by someone else: theirs to keep
      ec.assign(errno, std::system_category());
      return;
    }
    if (::chmod(it->c_str(), kPrivateDirectory) != 0) {
      ec.assign(errno, std::system_category());
      return;
    }
  }
}

std::optional<unsigned> access_beyond_owner(const std::filesystem::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0 || (info.st_mode & 077) == 0) return std::nullopt;
  return info.st_mode & 07777;
}

}  // namespace orvo
