#include "blobs/storage.hpp"

#include <sys/stat.h>

#include <cstdlib>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "blobs/file_blob_reader.hpp"
#include "blobs/trash.hpp"
#include "log/log.hpp"
#include "util/error_chain.hpp"
#include "util/files.hpp"

namespace orvo {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kLogTarget = "orvo_roduzoriri_server::storage";

// Where blobs wait, written and flushed, for the unit that names them.
constexpr std::string_view kStagingDir = ".staging";

[[noreturn]] void fail_os(int errnum) {
  throw StorageError(os_error_text(errnum));
}

// Double-quoted with quotes, backslashes and control characters escaped, so that a hostile
// path cannot forge or break up the log line or error text it appears in.
std::string debug_quoted(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\0':
        out += "\\0";
        break;
      default:
        if (byte < 0x20 || byte == 0x7f) {
          out += fmt::format("\\u{{{:x}}}", byte);
        } else {
          out += c;
        }
    }
  }
  return out + '"';
}

std::vector<fs::path> components(const fs::path& path) {
  std::vector<fs::path> parts;
  for (const auto& part : path) {
    if (!part.empty() && part != "." && part != "/") parts.push_back(part);
  }
  return parts;
}

// The path as the system would reach it: components that exist on disk are followed through
// symbolic links (so a link that points elsewhere is judged by where it points), components
// that do not exist yet are taken literally, and ".." steps back from wherever the walk is.
// Existence is checked anew after every "..", so "missing/../link" is still judged by where
// "link" points, although the system would only reach it once "missing" had been created.
fs::path resolve(const fs::path& joined) {
  fs::path absolute = joined;
  if (!absolute.is_absolute()) {
    std::error_code ec;
    absolute = fs::current_path(ec) / joined;
    if (ec) fail_os(ec.value());
  }
  fs::path resolved = "/";
  for (const auto& part : components(absolute.relative_path())) {
    if (part == "..") {
      resolved = resolved.parent_path();
      continue;
    }
    fs::path next = resolved / part;
    struct stat info {};
    if (::lstat(next.c_str(), &info) == 0 && S_ISLNK(info.st_mode)) {
      std::error_code ec;
      next = fs::canonical(next, ec);
      if (ec) fail_os(ec.value());
    }
    resolved = std::move(next);
  }
  return resolved;
}

bool within(const fs::path& path, const fs::path& root) {
  const auto inner = components(path);
  const auto outer = components(root);
  if (outer.size() > inner.size() || path.is_absolute() != root.is_absolute()) return false;
  for (std::size_t i = 0; i < outer.size(); ++i) {
    if (inner[i] != outer[i]) return false;
  }
  return true;
}

}  // namespace

fs::path LocalBackend::full_path(const fs::path& root, std::string_view path) {
  // The system would stop reading the path at a NUL byte and act on a different file than the
  // one checked here.
  if (path.find('\0') != std::string_view::npos) {
    throw StorageError(fmt::format("Path contains a NUL byte: {}", debug_quoted(path)));
  }
  const fs::path joined = root / fs::path(path);
  const fs::path resolved = resolve(joined);

  std::error_code ec;
  fs::path canonical_root = fs::canonical(root, ec);
  if (ec) canonical_root = root;

  if (!within(resolved, canonical_root)) {
    throw StorageError(fmt::format("Path traversal detected: {} escapes {}", debug_quoted(path),
                                   debug_quoted(canonical_root.string())));
  }
  return joined;
}

void LocalBackend::check(int error) const {
  if (error != 0) fail_os(error);
}

void LocalBackend::create_directories_durably(const fs::path& dir) {
  std::vector<fs::path> missing;
  for (fs::path at = dir; !at.empty() && at != at.parent_path(); at = at.parent_path()) {
    struct stat info {};
    if (::stat(at.c_str(), &info) == 0) {
      if (!S_ISDIR(info.st_mode)) fail_os(ENOTDIR);
      break;
    }
    missing.push_back(at);
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    // One made meanwhile by another call may not be flushed yet.
    if (const int error = files_->make_directory(*it); error != EEXIST) check(error);
    check(files_->sync(it->parent_path()));
  }
}

void LocalBackend::put(std::string_view path, std::string_view bytes) {
  const fs::path full = full_path(root_, path);
  const fs::path dir = full.parent_path();
  create_directories_durably(dir);
  // A copy finished beside the old file replaces it in one rename, so a reader, and any hard
  // link to the old file (a backup's), sees the old bytes or the new ones, never a mix.
  fs::path temporary;
  check(files_->write_temporary(dir, bytes, temporary));
  int error = 0;
  struct stat old {};
  if (::stat(full.c_str(), &old) == 0 && ::chmod(temporary.c_str(), old.st_mode & 07777) != 0) {
    error = errno;
  }
  if (error == 0) error = files_->sync(temporary);
  if (error == 0) error = files_->rename(temporary, full);
  if (error != 0) {
    files_->remove(temporary);
    fail_os(error);
  }
  check(files_->sync(dir));
}

std::string LocalBackend::stage(std::string_view bytes) {
  const fs::path dir = root_ / kStagingDir;
  create_directories_durably(dir);
  fs::path temporary;
  check(files_->write_temporary(dir, bytes, temporary));
  if (const int error = files_->sync(temporary); error != 0) {
    files_->remove(temporary);
    fail_os(error);
  }
  return fmt::format("{}/{}", kStagingDir, temporary.filename().string());
}

void LocalBackend::place(std::string_view from, std::string_view path) {
  const fs::path source = full_path(root_, from);
  const fs::path target = full_path(root_, path);
  create_directories_durably(target.parent_path());
  check(files_->rename(source, target));
  check(files_->sync(target.parent_path()));
}

void LocalBackend::discard(std::string_view path) {
  const int error = files_->remove(full_path(root_, path));
  if (error != ENOENT) check(error);
}

void LocalBackend::remove_empty_directory(std::string_view path) {
  const fs::path full = full_path(root_, path);
  struct stat info {};
  if (::lstat(full.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) return;
  const int error = files_->remove(full);
  if (error != ENOENT && error != ENOTEMPTY && error != EEXIST) check(error);
}

std::string LocalBackend::get(std::string_view path) {
  FileBlobReader reader(full_path(root_, path));
  return reader.read(static_cast<std::size_t>(reader.remaining()));
}

std::unique_ptr<BlobReader> LocalBackend::open(std::string_view path) {
  return std::make_unique<FileBlobReader>(full_path(root_, path));
}

void LocalBackend::remove(std::string_view path) {
  const fs::path full = full_path(root_, path);
  struct stat info {};
  if (::stat(full.c_str(), &info) != 0) return;
  // A directory is not a blob.
  if (S_ISDIR(info.st_mode)) fail_os(EISDIR);
  // Aside rather than gone: a backup whose database copy still names the blob takes it from
  // the trash.
  move_to_trash(root_, full);
}

bool LocalBackend::exists(std::string_view path) {
  const fs::path full = full_path(root_, path);
  struct stat info {};
  return ::stat(full.c_str(), &info) == 0;
}

void LocalBackend::mkdir(std::string_view path) {
  const fs::path full = full_path(root_, path);
  std::error_code ec;
  create_private_directories(full, ec);
  if (ec) fail_os(ec.value());
}

std::optional<std::uint64_t> LocalBackend::purge_deleted(std::chrono::seconds grace) {
  return purge_trash(root_, grace);
}

fs::path storage_root_for(const fs::path& home) {
  return home / "orvo/var/data/orvo_roduzoriri/files";
}

std::unique_ptr<StorageBackend> build_backend(const fs::path& home) {
  const char* debug = std::getenv("COLLAB_DEBUG");
  const fs::path root = storage_root_for(home);
  if (debug != nullptr && std::string_view(debug) == "1") {
    ORVO_LOG(log::Level::Info, kLogTarget,
             fmt::format("Storage: local filesystem at {}", root.string()));
  } else {
    // No remote store is built into this server; the warning keeps operators who expect one
    // from missing that files land on the local disk.
    ORVO_LOG(
        log::Level::Warn, kLogTarget,
        fmt::format("WebDAV not available, falling back to local storage at {}", root.string()));
  }
  std::error_code ec;
  create_private_directories(root, ec);
  if (ec) fail_os(ec.value());
  // Nothing is in flight before the server serves: every staged blob names no row.
  fs::remove_all(root / kStagingDir, ec);
  if (ec) fail_os(ec.value());
  return std::make_unique<LocalBackend>(root);
}

}  // namespace orvo
