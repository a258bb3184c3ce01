// restore: every file of the backup is checked against the manifest before anything is written,
// then copied into a hidden folder beside the data directory, checked again as it is copied,
// and that folder is swapped into place, so the data directory appears whole or not at all.
// From the copy to the swap restore holds the data directory's lock, as a server does.

#include <fcntl.h>
#include <stdio.h>

#include <cstdio>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <system_error>

#include <fmt/format.h>

#include "backup_files.hpp"
#include "commands.hpp"
#include "config/paths.hpp"
#include "database_file.hpp"
#include "db/schema_version.hpp"
#include "file_facts.hpp"
#include "manifest.hpp"
#include "net/unix_probe.hpp"
#include "util/data_dir_lock.hpp"
#include "util/files.hpp"

namespace orvo::admin {

namespace {

namespace fs = std::filesystem;

// Absent, or empty but for the lock file of a server that stopped before it made its database.
bool nothing_to_lose(const fs::path& target) {
  if (!fs::exists(target)) return true;
  for (const auto& entry : fs::directory_iterator(target)) {
    if (entry.path().filename() != kDataDirLockFile) return false;
  }
  return true;
}

void refuse_unless_nothing_to_lose(const fs::path& target) {
  if (!nothing_to_lose(target)) {
    throw std::runtime_error(fmt::format(
        "{} is not empty; restore fills only an absent or empty data directory", target.string()));
  }
}

// The data directory, locked until the restored one takes its place; made when absent, so that
// the lock has a place. Unless the restore fills it, the lock file goes again, and so does the
// directory when the restore made it.
class ClaimedTarget {
 public:
  explicit ClaimedTarget(const fs::path& target) : path_(target), made_(!fs::exists(target)) {
    // Its ancestors keep the usual mode, as the server leaves them.
    fs::create_directories(target.parent_path());
    std::error_code ec;
    create_private_directories(target, ec);
    if (ec) throw std::system_error(ec, "cannot create " + target.string());
    lock_.emplace(target);
  }
  ~ClaimedTarget() {
    if (filled_) return;
    std::error_code ignored;
    fs::remove(lock_->file(), ignored);
    if (made_) fs::remove(path_, ignored);
  }
  ClaimedTarget(const ClaimedTarget&) = delete;
  ClaimedTarget& operator=(const ClaimedTarget&) = delete;
  void filled() { filled_ = true; }

 private:
  fs::path path_;
  bool made_;
  bool filled_ = false;
  std::optional<DataDirLock> lock_;
};

// Swaps two directories in one step: a server starting meanwhile finds the locked lock file
// under the data directory's name until the restored directory has that name.
void swap_into_place(const fs::path& filled, const fs::path& target) {
  if (::renameat2(AT_FDCWD, filled.c_str(), AT_FDCWD, target.c_str(), RENAME_EXCHANGE) != 0) {
    throw std::system_error(
        errno, std::system_category(),
        fmt::format("cannot move {} into place at {}", filled.string(), target.string()));
  }
}

// The folder being filled; removed unless it was moved into place.
class Staging {
 public:
  explicit Staging(const fs::path& beside) {
    std::string pattern = (beside.parent_path() / ".orvo_roduzoriri.restore-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {  // mode 0700, as the server makes its directory
      throw std::system_error(errno, std::system_category(), "cannot create " + pattern);
    }
    path_ = pattern;
  }
  ~Staging() {
    std::error_code ignored;
    if (!path_.empty()) fs::remove_all(path_, ignored);
  }
  Staging(const Staging&) = delete;
  Staging& operator=(const Staging&) = delete;
  const fs::path& path() const { return path_; }
  void moved() { path_.clear(); }

 private:
  fs::path path_;
};

// Copies one file of the backup, which must still match what was checked.
void copy_checked(const fs::path& from, const fs::path& to, const FileFact& expected,
                  Progress& progress) {
  std::error_code ec;
  create_private_directories(to.parent_path(), ec);
  if (ec) throw std::system_error(ec, "cannot create " + to.parent_path().string());
  if (copy_file_hashed(from, to, progress) != expected) {
    throw std::runtime_error(fmt::format("{} changed while it was restored", from.string()));
  }
}

}  // namespace

int restore(const fs::path& home, const fs::path& rpc_socket, const fs::path& from,
            Progress& progress) {
  const Manifest manifest = read_manifest(from);
  if (manifest.schema_version > db::kSchemaVersion) {
    throw std::runtime_error(fmt::format(
        "the backup holds schema version {}, newer than this build knows ({}); restore it with "
        "the orvo_admin of the server version that wrote it ({})",
        manifest.schema_version, db::kSchemaVersion, manifest.server_version));
  }
  const fs::path target = data_dir_for(home);
  refuse_unless_nothing_to_lose(target);
  if (net::probe_unix_socket(rpc_socket) == net::UnixPeer::answers) {
    throw std::runtime_error(
        fmt::format("a server answers on {}; stop it before restoring", rpc_socket.string()));
  }

  auto problems = check_backup_files(from, manifest, progress);
  if (problems.empty()) {
    // The manifest is not signed: the file itself must say the same.
    const int in_file = DatabaseFile(from / kDatabaseFile).schema_version();
    if (in_file != manifest.schema_version) {
      problems.push_back(fmt::format("{}: schema version {} differs from {} in the manifest",
                                     kDatabaseFile, in_file, manifest.schema_version));
    }
  }
  if (!problems.empty()) {
    for (const auto& problem : problems) std::printf("%s\n", problem.c_str());
    std::fflush(stdout);
    std::fprintf(stderr, "Error: the backup in %s is damaged; nothing was restored\n",
                 from.c_str());
    return kExitProblems;
  }

  ClaimedTarget claim(target);
  // Checked again now that no server can start on it.
  refuse_unless_nothing_to_lose(target);
  Staging staging(target);
  std::uint64_t total = manifest.database.size;
  for (const auto& blob : manifest.blobs) total += blob.fact.size;
  progress.begin("copying", total, manifest.blobs.size() + 1);
  copy_checked(from / kDatabaseFile, staging.path() / kDatabaseFile, manifest.database, progress);
  progress.add_file();
  std::error_code ec;
  create_private_directories(staging.path() / kFilesDir, ec);
  if (ec) throw std::system_error(ec, "cannot create the blob store");
  std::set<std::string> copied;
  for (const auto& blob : manifest.blobs) {
    progress.add_file();
    if (!copied.insert(blob.ref.path).second) continue;
    copy_checked(backup_blob_path(from, blob.ref.path),
                 backup_blob_path(staging.path(), blob.ref.path), blob.fact, progress);
  }
  progress.end();
  sync_file_system(staging.path());

  swap_into_place(staging.path(), target);
  claim.filled();
  // The directory swapped out held only the lock file; anything a process that ignores the
  // lock put there meanwhile is kept, and named.
  const fs::path replaced = staging.path();
  staging.moved();
  std::error_code kept;
  fs::remove(replaced / kDataDirLockFile, kept);
  if (!fs::remove(replaced, kept)) {
    std::fprintf(stderr, "restore: files that appeared in %s meanwhile were kept in %s\n",
                 target.c_str(), replaced.c_str());
  }
  sync_file_system(target);
  return 0;
}

}  // namespace orvo::admin
