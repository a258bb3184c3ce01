#pragma once
// A backup is built in a hidden directory beside its target, `.NAME.partial-XXXXXX`, and renamed
// to the target when it is whole, so the target appears whole or not at all. The directory is
// locked while it is being built (the lock ends with the processes that hold it, even killed
// ones), so a directory of that name that nobody holds is what a killed backup left.

#include <filesystem>

namespace orvo::admin {

// Refuses `target` unless nothing is there or it is an empty directory.
void require_absent_or_empty(const std::filesystem::path& target);

class BackupDirectory {
 public:
  // Removes what killed backups to `target` left, then creates the directory to build in, mode
  // 0700, with the target's missing ancestors.
  explicit BackupDirectory(const std::filesystem::path& target);
  // Removes the directory unless it was moved into place.
  ~BackupDirectory();
  BackupDirectory(const BackupDirectory&) = delete;
  BackupDirectory& operator=(const BackupDirectory&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // Renames the directory to the target, which must still be absent or an empty directory, and
  // flushes the rename to disk.
  void move_into_place();

 private:
  std::filesystem::path target_;
  std::filesystem::path path_;
  int lock_ = -1;
  bool placed_ = false;
};

}  // namespace orvo::admin
