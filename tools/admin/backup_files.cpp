/*
 * Compares the files of a backup with the sizes and hashes in its manifest: the database first,
 * then each distinct blob path once. Findings are collected as lines of text, not thrown, so one
 * bad file does not hide the others, and an empty result means that every comparison matched.
 */
#include "backup_files.hpp"

#include <set>
#include <system_error>

#include <fmt/format.h>

#include "blobs/storage.hpp"

namespace orvo::admin {

namespace {

namespace fs = std::filesystem;

// The problem with the file at `path` against `expected`, if any.
std::optional<std::string> compare(const fs::path& path, const FileFact& expected,
                                   Progress& progress) {
  try {
    const FileFact actual = hash_file(path, progress);
    // The size goes first because it says more: a truncated file fails both tests, and the size
    // shows by how much.
    if (actual.size != expected.size) {
      return fmt::format("size {} differs from {} in the manifest", actual.size, expected.size);
    }
    if (actual.sha256 != expected.sha256) return "SHA-256 differs from the manifest";
    return std::nullopt;
  } catch (const std::system_error& e) {
    if (e.code() == std::errc::no_such_file_or_directory) return "missing";
    // A file that can't be read is a problem of that file, reported like a mismatch, and does not
    // end the check.
    return e.what();
  }
}

}  // namespace

fs::path backup_blob_path(const fs::path& dir, const std::string& path) {
  return LocalBackend::full_path(dir / kFilesDir, path);
}

std::string describe(const BlobRef& ref) {
  return fmt::format("{}/{} ({})", kFilesDir, ref.path, ref.name());
}

std::vector<std::string> check_backup_files(const fs::path& dir, const Manifest& manifest,
                                            Progress& progress) {
  std::vector<std::string> problems;
  std::uint64_t total = manifest.database.size;
  for (const auto& blob : manifest.blobs) total += blob.fact.size;
  // The one extra file is the database.
  progress.begin("checking", total, manifest.blobs.size() + 1);
  if (const auto problem = compare(dir / kDatabaseFile, manifest.database, progress)) {
    problems.push_back(fmt::format("{}: {}", kDatabaseFile, *problem));
  }
  progress.add_file();
  std::set<std::string> checked;
  for (const auto& blob : manifest.blobs) {
    // Counted before duplicates are skipped, so that the count reaches the announced total: three
    // rows naming two files still make 3 + 1.
    progress.add_file();
    // Two rows may name one file; it is read once.
    if (!checked.insert(blob.ref.path).second) continue;
    // The path comes from the manifest and may be one that backup_blob_path refuses. Caught per
    // blob, so that the remaining ones are still checked.
    try {
      if (const auto problem = compare(backup_blob_path(dir, blob.ref.path), blob.fact, progress)) {
        problems.push_back(fmt::format("{}: {}", describe(blob.ref), *problem));
      }
    } catch (const StorageError& e) {
      problems.push_back(fmt::format("{}: {}", describe(blob.ref), e.what()));
    }
  }
  progress.end();
  return problems;
}

}  // namespace orvo::admin
