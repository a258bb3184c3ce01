#pragma once
// The blob store: whole files addressed by relative "/"-separated paths under one root.
// Attachment bytes and document bodies live here; their database rows keep the relative path.
// Operations block on the file system and take no lock of their own.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "blobs/blob_reader.hpp"
#include "blobs/file_layer.hpp"

namespace orvo {

// A failed storage operation. what() is the operating system's error text
// ("No such file or directory (os error 2)") or the path traversal message; callers report it,
// and the pending-attachment cleanup looks into it to recognise a blob that is already gone.
class StorageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class StorageBackend {
 public:
  virtual ~StorageBackend() = default;

  // Creates missing parent directories, then writes the file, replacing an existing one as a
  // whole. What the local store creates only its own account may reach: directories 0700,
  // files 0600. The bytes are on disk when it returns, and so is every directory entry it made.
  virtual void put(std::string_view path, std::string_view bytes) = 0;
  // Writes `bytes` under a new temporary name in the store and flushes them; returns that name,
  // for `place` or `discard`. Staged names start with ".staging/"; build_backend removes those a
  // run left behind.
  virtual std::string stage(std::string_view bytes) = 0;
  // Moves the file at `from` (a staged name or a path of the store) to `path`, replacing what is
  // there, after creating missing parent directories; on disk when it returns, with every
  // directory it changed.
  virtual void place(std::string_view from, std::string_view path) = 0;
  // Removes, for good rather than into the trash, a file that no committed row names; removing
  // a path where nothing exists succeeds.
  virtual void discard(std::string_view path) = 0;
  // Removes the directory when it is empty; one that is missing or holds anything, and anything
  // that is not a directory, stays, without an error.
  virtual void remove_empty_directory(std::string_view path) = 0;
  // The whole file.
  virtual std::string get(std::string_view path) = 0;
  // The file, to be read in parts.
  virtual std::unique_ptr<BlobReader> open(std::string_view path) = 0;
  // Removing a path where nothing exists succeeds. The blob is unreachable for `get` at once;
  // the local store keeps it in its trash until purge_deleted (blobs/trash.hpp).
  virtual void remove(std::string_view path) = 0;
  // False for any reason the path's metadata cannot be read; throws only when the path is
  // refused.
  virtual bool exists(std::string_view path) = 0;
  // Creates the directory and its missing parents.
  virtual void mkdir(std::string_view path) = 0;
  // Drops for good what `remove` took away more than `grace` ago. Returns how many blobs went,
  // or nothing when a backup is reading removed blobs and the purge must wait.
  virtual std::optional<std::uint64_t> purge_deleted(std::chrono::seconds grace) = 0;
};

// The local file system below `root`. Every operation first maps its path with full_path and
// touches nothing when that refuses it. All failures are thrown as StorageError.
class LocalBackend final : public StorageBackend {
 public:
  explicit LocalBackend(std::filesystem::path root,
                        std::shared_ptr<FileLayer> files = system_file_layer())
      : root_(std::move(root)), files_(std::move(files)) {}

  const std::filesystem::path& root() const { return root_; }

  // `root` joined with `path` (an absolute `path` stands alone), provided the joined path,
  // with every symbolic link, "." and ".." resolved as far as the path exists and lexically
  // beyond, stays inside the canonical root. Otherwise throws
  //   Path traversal detected: "{path}" escapes "{canonical root}"
  // A symbolic link that cannot be resolved (dangling, a loop) fails with the system's error.
  static std::filesystem::path full_path(const std::filesystem::path& root, std::string_view path);

  void put(std::string_view path, std::string_view bytes) override;
  std::string stage(std::string_view bytes) override;
  void place(std::string_view from, std::string_view path) override;
  void discard(std::string_view path) override;
  void remove_empty_directory(std::string_view path) override;
  std::string get(std::string_view path) override;
  std::unique_ptr<BlobReader> open(std::string_view path) override;
  void remove(std::string_view path) override;
  bool exists(std::string_view path) override;
  void mkdir(std::string_view path) override;
  std::optional<std::uint64_t> purge_deleted(std::chrono::seconds grace) override;

 private:
  // Creates `dir` and its missing ancestors, flushing the directory that gained each one.
  void create_directories_durably(const std::filesystem::path& dir);
  void check(int error) const;

  std::filesystem::path root_;
  std::shared_ptr<FileLayer> files_;
};

// The blob root for a home directory: {home}/orvo/var/data/orvo_roduzoriri/files.
std::filesystem::path storage_root_for(const std::filesystem::path& home);

// Logs which store is used (COLLAB_DEBUG=1 asks for the plain info line, anything else gets a
// warning that no remote store is available), creates the root with its missing parents (0700),
// removes what an earlier run staged and never placed, and returns the local store. Throws
// StorageError when the root cannot be created.
std::unique_ptr<StorageBackend> build_backend(const std::filesystem::path& home);

}  // namespace orvo
