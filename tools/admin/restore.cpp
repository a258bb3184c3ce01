// restore: every file of the backup is checked against the manifest before anything is written,
// then copied into a hidden folder beside the data directory, checked again as it is copied,
// and that folder is renamed into place, so the data directory appears whole or not at all.

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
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
#include "util/files.hpp"

namespace orvo::admin {

namespace {

namespace fs = std::filesystem;

// Whether a server accepts connections on `socket`.
bool answers(const fs::path& socket) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (socket.native().size() >= sizeof address.sun_path) return false;
  std::strcpy(address.sun_path, socket.c_str());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const bool connected =
      ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return connected;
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
  if (!absent_or_empty(target)) {
    throw std::runtime_error(fmt::format(
        "{} is not empty; restore fills only an absent or empty data directory", target.string()));
  }
  if (answers(rpc_socket)) {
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

  // The data directory's ancestors keep the usual mode, as the server leaves them.
  fs::create_directories(target.parent_path());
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

  // An empty directory in the way goes; a file that appeared meanwhile makes rmdir fail.
  if (fs::exists(target)) fs::remove(target);
  fs::rename(staging.path(), target);
  staging.moved();
  sync_file_system(target);
  return 0;
}

}  // namespace orvo::admin
