// verify: the database's own integrity check, the search index against the live messages, and
// every blob the database names: at its place in a live store, or in a backup as the manifest
// records it. Reads only.

#include <sys/stat.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "backup_files.hpp"
#include "blobs/storage.hpp"
#include "commands.hpp"
#include "config/paths.hpp"
#include "database_file.hpp"
#include "db/schema_version.hpp"
#include "manifest.hpp"

namespace orvo::admin {

namespace {

namespace fs = std::filesystem;

std::vector<std::string> check_database(DatabaseFile& db, Progress& progress) {
  progress.begin("integrity check");
  auto problems = db.integrity_problems();
  progress.end();
  progress.begin("search index");
  for (auto& problem : db.search_index_problems()) problems.push_back(std::move(problem));
  progress.end();
  return problems;
}

int report(const std::vector<std::string>& problems) {
  for (const auto& problem : problems) std::printf("%s\n", problem.c_str());
  return problems.empty() ? 0 : kExitProblems;
}

bool is_file(const fs::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

}  // namespace

int verify_live(const fs::path& home, Progress& progress) {
  const fs::path database = data_dir_for(home) / kDatabaseFile;
  if (!fs::exists(database)) {
    throw std::runtime_error(
        fmt::format("no database at {}: HOME must be the server's home", database.string()));
  }
  DatabaseFile db(database);
  auto problems = check_database(db, progress);

  const fs::path root = storage_root_for(home);
  const auto refs = db.blob_refs();
  progress.begin("blobs", std::nullopt, refs.size());
  std::vector<BlobRef> absent;
  for (const auto& ref : refs) {
    progress.add_file();
    try {
      if (!is_file(LocalBackend::full_path(root, ref.path))) absent.push_back(ref);
    } catch (const StorageError& e) {
      problems.push_back(fmt::format("{}: blob {}: {}", ref.name(), ref.path, e.what()));
    }
  }
  progress.end();
  // The server may have deleted the row since the names were read; only a row that still names
  // a missing blob is a problem.
  for (const auto& ref : absent) {
    if (db.still_names(ref) && !is_file(LocalBackend::full_path(root, ref.path))) {
      problems.push_back(fmt::format("{}: blob {} is missing", ref.name(), ref.path));
    }
  }
  return report(problems);
}

int verify_backup(const fs::path& from, Progress& progress) {
  const Manifest manifest = read_manifest(from);
  auto problems = check_backup_files(from, manifest, progress);
  try {
    DatabaseFile db(from / kDatabaseFile);
    const int schema = db.schema_version();
    if (schema != manifest.schema_version) {
      problems.push_back(fmt::format("{}: schema version {} differs from {} in the manifest",
                                     kDatabaseFile, schema, manifest.schema_version));
    }
    if (schema > db::kSchemaVersion) {
      problems.push_back(fmt::format("{}: schema version {} is newer than this build knows ({})",
                                     kDatabaseFile, schema, db::kSchemaVersion));
    }
    for (auto& problem : check_database(db, progress)) problems.push_back(std::move(problem));

    std::map<std::string, const BlobEntry*> listed;
    for (const auto& blob : manifest.blobs) listed.emplace(blob.ref.path, &blob);
    for (const auto& ref : db.blob_refs()) {
      if (!listed.contains(ref.path)) {
        problems.push_back(fmt::format("{}: not in the manifest", describe(ref)));
      }
    }
  } catch (const std::exception& e) {
    // A damaged file may not open at all; what was found so far still counts.
    problems.push_back(fmt::format("{}: cannot be checked: {}", kDatabaseFile, e.what()));
  }
  return report(problems);
}

}  // namespace orvo::admin
