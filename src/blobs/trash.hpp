#pragma once
// Deleted blobs are moved aside into a trash folder inside the blob store rather than unlinked.
// A backup copies the database first and then the blobs that its copy names; a blob the server
// deletes in between is still in the trash, where the backup looks when the blob is gone from
// its place. Downloads read only the blob's own place, so a deleted blob is unreachable at once.
//
// Layout: {root}/.trash/{relative path}, each file's modification time set to the moment it was
// deleted, and {root}/.trash/.lock, on which a running backup holds a shared lock. No blob path
// the server builds starts with ".trash".
//
// The hourly cleanup purges files that have lain in the trash longer than a grace period, and
// purges nothing while any backup holds the lock. The lock alone covers a backup of any length;
// the grace period covers the moment between a deletion and the start of a backup whose database
// copy still names the deleted row.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

namespace orvo {

inline constexpr std::chrono::seconds kTrashGrace{3600};

// Where a blob deleted from `relative` lies. Refused like LocalBackend::full_path (StorageError)
// when it would leave the trash.
std::filesystem::path trash_path(const std::filesystem::path& root, std::string_view relative);

// Moves the file at `full`, a path below `root` that LocalBackend::full_path gave, into the
// trash, replacing an older trashed file of the same path, and stamps it with the current time.
// A file that lies outside `root` by its lexical form, or on another file system than the trash,
// is unlinked instead. Throws StorageError with the system's reason.
void move_to_trash(const std::filesystem::path& root, const std::filesystem::path& full);

// Removes the trashed files deleted more than `grace` ago and the trash's directories left
// empty. Returns the number of files removed, or nothing when a backup holds the trash (then
// nothing is touched). A store without a trash has nothing to purge. Throws StorageError when the
// trash cannot be read; a file that cannot be removed stays for the next purge.
std::optional<std::uint64_t> purge_trash(const std::filesystem::path& root,
                                         std::chrono::seconds grace);

// A backup's hold on the trash of the store at `root`: while any hold exists no purge removes
// anything. Several holds may exist at once, and one ends with the process that took it. Creates
// the trash and its lock file when missing; waits while a purge is running. Throws StorageError.
class TrashHold {
 public:
  explicit TrashHold(const std::filesystem::path& root);
  ~TrashHold();
  TrashHold(const TrashHold&) = delete;
  TrashHold& operator=(const TrashHold&) = delete;

 private:
  int fd_;
};

}  // namespace orvo
