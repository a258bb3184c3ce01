/*
 * Builds a backup under a temporary name beside its target and renames it when it is done. The
 * constructor clears what earlier runs left, makes a new directory and locks it; the caller fills
 * path() and then calls move_into_place, without which the destructor removes everything. The lock
 * is what tells a directory in use from an abandoned one, so it is held from construction to
 * destruction.
 */
#include "backup_directory.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <stdexcept>
#include <string>
#include <system_error>

#include <fmt/format.h>

#include "file_facts.hpp"
#include "util/files.hpp"

namespace orvo::admin {

namespace {

namespace fs = std::filesystem;

// Its length also decides which names count as leftovers.
constexpr std::string_view kRandomPart = "XXXXXX";  // as mkdtemp fills it

// For the target /b/x this gives ".x.partial-".
std::string prefix_for(const fs::path& target) {
  return "." + target.filename().string() + ".partial-";
}

[[noreturn]] void refuse_occupied(const fs::path& target) {
  throw std::runtime_error(fmt::format(
      "{} is not empty; a backup goes into an absent or empty directory", target.string()));
}

// Takes the lock of the directory at `path` (the returned descriptor holds it), or -1 when
// another process holds it.
int lock_directory(const fs::path& path, int how) {
  // O_NOFOLLOW makes a symbolic link at this name an error instead of locking the directory it
  // points to.
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0)
    throw std::system_error(errno, std::system_category(), "cannot open " + path.string());
  if (::flock(fd, how) == 0) return fd;
  // Saved first, because close may change errno.
  const int error = errno;
  ::close(fd);
  // Only a call with LOCK_NB can end here; without it flock waits for the holder.
  if (error == EWOULDBLOCK) return -1;
  throw std::system_error(error, std::system_category(), "cannot lock " + path.string());
}

// The whole name must fit, since a match may be deleted: ".x.partial-aB3dE9" is a leftover of x,
// while ".x.partial-old" is too short and stays.
bool is_leftover_name(const std::string& name, const std::string& prefix) {
  if (!name.starts_with(prefix) || name.size() != prefix.size() + kRandomPart.size()) return false;
  return std::all_of(name.begin() + static_cast<std::ptrdiff_t>(prefix.size()), name.end(),
                     [](unsigned char c) { return std::isalnum(c) != 0; });
}

// A directory that a running backup holds is its work, not a leftover.
void remove_leftovers(const fs::path& target) {
  const std::string prefix = prefix_for(target);
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(target.parent_path(), ec)) {
    if (!is_leftover_name(entry.path().filename().string(), prefix)) continue;
    if (!entry.is_directory() || entry.is_symlink()) continue;
    // Does not wait: a held lock means a running backup, which is passed over.
    const int lock = lock_directory(entry.path(), LOCK_EX | LOCK_NB);
    if (lock < 0) continue;
    // Removed with the lock still held, so that another backup cleaning up at the same time skips
    // this directory.
    fs::remove_all(entry.path(), ec);
    ::close(lock);
    if (ec) throw std::system_error(ec, "cannot remove the leftover " + entry.path().string());
  }
}

}  // namespace

void require_absent_or_empty(const fs::path& target) {
  if (!absent_or_empty(target)) refuse_occupied(target);
}

BackupDirectory::BackupDirectory(const fs::path& target) : target_(target) {
  std::error_code ec;
  // The parent has to exist before the rest, because mkdtemp creates only the last directory of
  // its pattern.
  create_private_directories(target_.parent_path(), ec);
  if (ec) throw std::system_error(ec, "cannot create " + target_.parent_path().string());
  remove_leftovers(target_);
  std::string pattern = (target_.parent_path() / prefix_for(target_)).string();
  pattern += kRandomPart;
  if (::mkdtemp(pattern.data()) == nullptr) {  // mode 0700
    throw std::system_error(errno, std::system_category(), "cannot create " + pattern);
  }
  path_ = pattern;
  try {
    lock_ = lock_directory(path_, LOCK_EX);
  } catch (...) {
    // A constructor that throws gets no destructor call, so the new directory is removed here.
    fs::remove(path_, ec);
    throw;
  }
}

BackupDirectory::~BackupDirectory() {
  std::error_code ignored;
  // The lock is released only after the removal, so until then no other run takes the directory
  // for a leftover.
  if (!placed_) fs::remove_all(path_, ignored);
  ::close(lock_);
}

void BackupDirectory::move_into_place() {
  // An empty directory at the target is replaced in the same step.
  if (::rename(path_.c_str(), target_.c_str()) != 0) {
    // The target may have been filled, or become a file, since it was first checked; rename then
    // fails, and the caller gets the same refusal as at the start.
    if (errno == ENOTEMPTY || errno == EEXIST || errno == ENOTDIR) refuse_occupied(target_);
    throw std::system_error(
        errno, std::system_category(),
        fmt::format("cannot rename {} to {}", path_.string(), target_.string()));
  }
  placed_ = true;
  sync_file_system(target_);
}

}  // namespace orvo::admin
