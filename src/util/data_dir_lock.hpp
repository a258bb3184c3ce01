#pragma once
// One process at a time in a data directory: the server for its whole life, orvo_admin restore
// while it fills one. The lock is an flock on a file in the directory, so the kernel releases it
// on any exit, a killed one included; the holder writes its process id into the file so that
// the process turned away can name it.

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <stdexcept>

namespace orvo {

// The lock file's name inside the data directory.
inline constexpr const char* kDataDirLockFile = "server.lock";

// Another process holds the lock. The message names the directory and, when the lock file says
// it, the holder's process id.
class DataDirInUse : public std::runtime_error {
 public:
  DataDirInUse(const std::filesystem::path& dir, std::optional<pid_t> holder);
  std::optional<pid_t> holder() const { return holder_; }

 private:
  std::optional<pid_t> holder_;
};

class DataDirLock {
 public:
  // Takes the lock of `dir`, which must exist, without waiting; creates the lock file (mode
  // 0600) when it is missing. Throws DataDirInUse when another holder has it, and a
  // std::system_error naming the file on any other failure.
  explicit DataDirLock(const std::filesystem::path& dir);
  ~DataDirLock();  // releases the lock; the file stays
  DataDirLock(const DataDirLock&) = delete;
  DataDirLock& operator=(const DataDirLock&) = delete;

  const std::filesystem::path& file() const { return file_; }

 private:
  std::filesystem::path file_;
  int fd_ = -1;
};

}  // namespace orvo
