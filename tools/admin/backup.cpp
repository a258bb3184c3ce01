// backup: the database first, as one snapshot, then every blob that the snapshot names. The
// server may delete a blob meanwhile; deleted blobs wait in the store's trash, which no purge
// empties while this command holds it, so each named blob is at its place or in the trash. A
// worker process fills a hidden directory beside the target, so that a signal can stop the
// copying at once and leave nothing behind.

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "backup_directory.hpp"
#include "blobs/storage.hpp"
#include "blobs/trash.hpp"
#include "commands.hpp"
#include "config/cli.hpp"
#include "config/paths.hpp"
#include "database_file.hpp"
#include "file_facts.hpp"
#include "interruptible.hpp"
#include "manifest.hpp"
#include "util/files.hpp"
#include "util/time.hpp"

namespace orvo::admin {

namespace {

namespace fs = std::filesystem;

// Links or copies the blob at `relative` of the live store into the backup's store: from its
// place, or from the trash when the server deleted it after the snapshot. Nothing when neither
// holds it.
std::optional<FileFact> take_blob(const fs::path& live_root, const fs::path& backup_dir,
                                  const std::string& relative, Progress& progress) {
  const fs::path target = LocalBackend::full_path(backup_dir / kFilesDir, relative);
  std::error_code ec;
  create_private_directories(target.parent_path(), ec);
  if (ec) throw std::system_error(ec, "cannot create " + target.parent_path().string());
  // In this order: a blob only ever moves from its place into the trash.
  for (const fs::path& source :
       {LocalBackend::full_path(live_root, relative), trash_path(live_root, relative)}) {
    try {
      return link_or_copy(source, target, progress);
    } catch (const std::system_error& e) {
      if (e.code() != std::errc::no_such_file_or_directory) throw;
    }
  }
  return std::nullopt;
}

// The backup into `dir`, manifest last. Run in the worker process, whose end releases the hold
// on the trash.
void fill(const fs::path& home, const fs::path& dir, Progress& progress) {
  const fs::path live_db = data_dir_for(home) / kDatabaseFile;
  const fs::path live_root = storage_root_for(home);
  // Taken before the snapshot: every blob the snapshot names is still somewhere until it ends.
  const TrashHold hold(live_root);
  copy_database(live_db, dir / kDatabaseFile, progress);

  Manifest manifest;
  std::vector<BlobRef> refs;
  {
    DatabaseFile copy(dir / kDatabaseFile);
    manifest.schema_version = copy.schema_version();
    manifest.tables = copy.table_counts();
    refs = copy.blob_refs();
  }

  std::error_code ec;
  create_private_directories(dir / kFilesDir, ec);
  if (ec) throw std::system_error(ec, "cannot create " + (dir / kFilesDir).string());
  std::vector<std::string> problems;
  std::map<std::string, FileFact> taken;  // two rows may name one file
  progress.begin("blobs", std::nullopt, refs.size());
  for (const auto& ref : refs) {
    progress.add_file();
    auto known = taken.find(ref.path);
    if (known == taken.end()) {
      std::optional<FileFact> fact;
      try {
        fact = take_blob(live_root, dir, ref.path, progress);
      } catch (const StorageError& e) {
        problems.push_back(fmt::format("{}: blob {}: {}", ref.name(), ref.path, e.what()));
        continue;
      }
      if (!fact) {
        problems.push_back(
            fmt::format("{}: blob {} is missing from the live store", ref.name(), ref.path));
        continue;
      }
      known = taken.emplace(ref.path, *fact).first;
    }
    manifest.blobs.push_back({ref, known->second});
  }
  progress.end();
  if (!problems.empty()) {
    for (const auto& problem : problems) std::printf("%s\n", problem.c_str());
    std::fflush(stdout);
    throw std::runtime_error(
        fmt::format("{} blob(s) named by the database could not be taken; no backup was written "
                    "(`orvo_admin verify` lists the live store's problems)",
                    problems.size()));
  }

  progress.begin("checksum", fs::file_size(dir / kDatabaseFile), 1);
  manifest.database = hash_file(dir / kDatabaseFile, progress);
  progress.add_file();
  progress.end();
  manifest.server_version = kVersion;
  manifest.created_at = utc_now_text();
  sync_file_system(dir);
  // Last: its presence says the backup is whole.
  write_durably(dir / kManifestFile, to_text(manifest));
}

// "/b/x/" and "/b/x/." name the directory x, beside which the backup is built.
fs::path named_directory(fs::path path) {
  while (path.has_relative_path() && (path.filename().empty() || path.filename() == ".")) {
    path = path.parent_path();
  }
  return path;
}

}  // namespace

int backup(const fs::path& home, const fs::path& to, Progress& progress) {
  const fs::path live_db = data_dir_for(home) / kDatabaseFile;
  if (!fs::exists(live_db)) {
    throw std::runtime_error(
        fmt::format("no database at {}: HOME must be the server's home", live_db.string()));
  }
  // The trash's lock file may be made here; made by another account, the server could not
  // open it, and its purges would fail from then on.
  struct stat data {};
  if (::stat(data_dir_for(home).c_str(), &data) == 0 && data.st_uid != ::geteuid()) {
    throw std::runtime_error(fmt::format("run the backup as the owner of {} (uid {})",
                                         data_dir_for(home).string(), data.st_uid));
  }
  const fs::path target = named_directory(to);
  require_absent_or_empty(target);

  const Interruptible interruptible;
  BackupDirectory building(target);
  const int status = interruptible.run([&] {
    fill(home, building.path(), progress);
    return 0;
  });
  if (status != 0) return status;
  building.move_into_place();
  return 0;
}

}  // namespace orvo::admin
