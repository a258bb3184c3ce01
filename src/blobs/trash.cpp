#include "blobs/trash.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <system_error>
#include <vector>

#include "blobs/storage.hpp"
#include "util/error_chain.hpp"
#include "util/files.hpp"

namespace orvo {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kTrashDir = ".trash";
constexpr std::string_view kLockFile = ".lock";

[[noreturn]] void fail_os(int errnum) {
  throw StorageError(os_error_text(errnum));
}

fs::path trash_root(const fs::path& root) {
  return root / kTrashDir;
}

// Renames `from` to `to`, making the parents of `to` first. A purge may remove a directory it
// found empty just after it was made, so one more attempt follows a missing parent.
int rename_into(const fs::path& from, const fs::path& to) {
  for (int attempt = 0;; ++attempt) {
    std::error_code ec;
    create_private_directories(to.parent_path(), ec);
    if (ec) return ec.value();
    if (::rename(from.c_str(), to.c_str()) == 0) return 0;
    if (errno != ENOENT || attempt == 1) return errno;
  }
}

// Opens the trash's lock file, creating it and the trash when missing; -1 with errno set when it
// cannot be opened.
int open_lock(const fs::path& root) {
  std::error_code ec;
  create_private_directories(trash_root(root), ec);
  if (ec) {
    errno = ec.value();
    return -1;
  }
  return ::open((trash_root(root) / kLockFile).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
}

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

}  // namespace

fs::path trash_path(const fs::path& root, std::string_view relative) {
  return LocalBackend::full_path(trash_root(root), relative);
}

void move_to_trash(const fs::path& root, const fs::path& full) {
  const fs::path relative = full.lexically_normal().lexically_relative(root.lexically_normal());
  const bool below_root = !relative.empty() && *relative.begin() != ".." && relative != ".";
  if (below_root) {
    const fs::path target = trash_path(root, relative.string());
    const int error = rename_into(full, target);
    if (error == 0) {
      // The time of deletion, which the purge measures the grace period from. Should stamping
      // fail, the upload time stays; a running backup's hold still protects the file.
      ::utimensat(AT_FDCWD, target.c_str(), nullptr, 0);
      return;
    }
    if (error != EXDEV) fail_os(error);
  }
  if (::unlink(full.c_str()) != 0 && errno != ENOENT) fail_os(errno);
}

std::optional<std::uint64_t> purge_trash(const fs::path& root, std::chrono::seconds grace) {
  struct stat trash {};
  if (::stat(trash_root(root).c_str(), &trash) != 0 && errno == ENOENT) return 0;
  const Fd lock(open_lock(root));
  if (lock.get() < 0) fail_os(errno);
  if (::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) return std::nullopt;
    fail_os(errno);
  }

  const auto cutoff = fs::file_time_type::clock::now() - grace;
  std::uint64_t removed = 0;
  std::vector<fs::path> directories;
  std::error_code ec;
  fs::recursive_directory_iterator it(trash_root(root), ec);
  if (ec) fail_os(ec.value());
  for (const fs::recursive_directory_iterator end; it != end; it.increment(ec)) {
    if (ec) fail_os(ec.value());
    const fs::path& path = it->path();
    if (it.depth() == 0 && path.filename() == kLockFile) continue;
    std::error_code entry_ec;
    if (it->is_directory(entry_ec)) {
      directories.push_back(path);
      continue;
    }
    const auto modified = it->last_write_time(entry_ec);
    if (!entry_ec && modified < cutoff && ::unlink(path.c_str()) == 0) ++removed;
  }
  if (ec) fail_os(ec.value());
  // Deepest first, so a directory emptied of directories goes too; one still holding files stays.
  std::sort(directories.begin(), directories.end(),
            [](const fs::path& a, const fs::path& b) { return a.native() > b.native(); });
  for (const auto& directory : directories) ::rmdir(directory.c_str());
  return removed;
}

TrashHold::TrashHold(const fs::path& root) : fd_(open_lock(root)) {
  if (fd_ < 0) fail_os(errno);
  while (::flock(fd_, LOCK_SH) != 0) {
    if (errno == EINTR) continue;
    const int error = errno;
    ::close(fd_);
    fail_os(error);
  }
}

TrashHold::~TrashHold() {
  ::close(fd_);
}

}  // namespace orvo
