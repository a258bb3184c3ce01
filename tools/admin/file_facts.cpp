/*
 * Reads and writes whole files through raw descriptors, so a file is hashed in the same pass that
 * copies it. The loop in stream() reads a chunk, hashes it, hands it to a sink and counts it in
 * Progress; hash_file gives it a sink that does nothing, copy_file_hashed one that writes.
 * link_or_copy ends in one of these two, so its facts come from bytes read during the call. System
 * call errors leave through fail().
 */
#include "file_facts.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <memory>
#include <system_error>
#include <vector>

#include <fmt/format.h>
#include <openssl/evp.h>

namespace orvo::admin {

namespace {

namespace fs = std::filesystem;

// Both the size of the buffer in stream() and the count read_some asks for, so a buffer handed to
// read_some must hold at least this much.
constexpr std::size_t kChunk = 1 << 20;

[[noreturn]] void fail(int error, const std::string& what, const fs::path& path) {
  throw std::system_error(error, std::system_category(), what + " " + path.string());
}

class Fd {
 public:
  // `mode` counts only when `flags` has O_CREAT. When the open fails the constructor throws, so
  // the destructor never closes a negative descriptor.
  Fd(const fs::path& path, int flags, mode_t mode = 0) : fd_(::open(path.c_str(), flags, mode)) {
    if (fd_ < 0) fail(errno, "cannot open", path);
  }
  ~Fd() { ::close(fd_); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

class Sha256 {
 public:
  Sha256() : context_(EVP_MD_CTX_new()) {
    if (!context_ || EVP_DigestInit_ex(context_.get(), EVP_sha256(), nullptr) != 1) {
      throw std::runtime_error("SHA-256 is not available");
    }
  }
  void update(const char* data, std::size_t size) { EVP_DigestUpdate(context_.get(), data, size); }
  // Finishes the context, so call it once, after the last update. SHA-256 sets `size` to 32, which
  // gives 64 characters, the length read_fact in manifest.cpp demands.
  std::string hex() {
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int size = 0;
    EVP_DigestFinal_ex(context_.get(), digest.data(), &size);
    std::string text;
    for (unsigned int i = 0; i < size; ++i) text += fmt::format("{:02x}", digest[i]);
    return text;
  }

 private:
  struct Free {
    void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
  };
  std::unique_ptr<EVP_MD_CTX, Free> context_;
};

// Returns 0 only at the end of the file; a short read is normal, and one interrupted by a signal
// is tried again.
std::size_t read_some(int fd, char* buffer, const fs::path& path) {
  for (;;) {
    const ssize_t n = ::read(fd, buffer, kChunk);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) fail(errno, "cannot read", path);
  }
}

void write_all(int fd, const char* data, std::size_t size, const fs::path& path) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      fail(errno, "cannot write", path);
    }
    // write may take fewer bytes than asked: if 4096 of 10000 go out, the next round starts 4096
    // further on with 5904 left.
    data += n;
    size -= static_cast<std::size_t>(n);
  }
}

// Reads `from` to its end, hashing, and hands each chunk to `sink`.
template <typename Sink>
FileFact stream(const fs::path& from, Progress& progress, Sink&& sink) {
  const Fd in(from, O_RDONLY | O_CLOEXEC);
  std::vector<char> buffer(kChunk);
  Sha256 sha;
  FileFact fact;
  for (;;) {
    const std::size_t n = read_some(in.get(), buffer.data(), from);
    if (n == 0) break;
    // Hash and sink get the same buffer, so the facts describe the bytes handed on even if the
    // source changes meanwhile.
    sha.update(buffer.data(), n);
    sink(buffer.data(), n);
    fact.size += n;
    progress.add_bytes(n);
  }
  fact.sha256 = sha.hex();
  return fact;
}

}  // namespace

FileFact hash_file(const fs::path& path, Progress& progress) {
  return stream(path, progress, [](const char*, std::size_t) {});
}

FileFact copy_file_hashed(const fs::path& from, const fs::path& to, Progress& progress) {
  // O_EXCL refuses an existing `to`, so a copy never overwrites a file.
  const Fd out(to, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  // The umask may have taken bits from the owner.
  if (::fchmod(out.get(), 0600) != 0) fail(errno, "cannot set the mode of", to);
  return stream(from, progress,
                [&](const char* data, std::size_t size) { write_all(out.get(), data, size, to); });
}

FileFact link_or_copy(const fs::path& from, const fs::path& to, Progress& progress) {
  // A link shares its data with `from`, so a later write in place to either name shows in both.
  // Only errors that mean linking is impossible here lead to a copy; others, such as an existing
  // `to`, throw.
  if (::link(from.c_str(), to.c_str()) == 0) return hash_file(to, progress);
  switch (errno) {
    case EXDEV:  // another file system
    case EPERM:  // one that has no hard links, or a protected file
    case EMLINK:
    case EOPNOTSUPP:
      return copy_file_hashed(from, to, progress);
    default:
      fail(errno, "cannot link", from);
  }
}

bool absent_or_empty(const fs::path& path) {
  std::error_code ec;
  // Symbolic links are not followed: one at `path` gives false, even if it points to an empty
  // directory.
  const auto status = fs::symlink_status(path, ec);
  // Tested before `ec`, which may be set for a missing path too.
  if (status.type() == fs::file_type::not_found) return true;
  if (ec) fail(ec.value(), "cannot read", path);
  if (status.type() != fs::file_type::directory) return false;
  const bool empty = fs::is_empty(path, ec);
  if (ec) fail(ec.value(), "cannot read", path);
  return empty;
}

void sync_file_system(const fs::path& path) {
  const Fd fd(path, O_RDONLY | O_CLOEXEC);
  if (::syncfs(fd.get()) != 0) fail(errno, "cannot flush the file system of", path);
}

void write_durably(const fs::path& path, std::string_view content) {
  // The temporary file lies in the same directory, so the rename stays within one file system and
  // replaces `path` in one step. O_TRUNC lets a leftover from an interrupted run be reused.
  const fs::path temporary = path.string() + ".tmp";
  {
    const Fd out(temporary, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    write_all(out.get(), content.data(), content.size(), temporary);
    // Flushed before the rename, so that after a crash `path` does not name content that never
    // reached the disk.
    if (::fsync(out.get()) != 0) fail(errno, "cannot flush", temporary);
  }
  if (::rename(temporary.c_str(), path.c_str()) != 0) fail(errno, "cannot rename", temporary);
  // The rename is an entry in the directory, which needs its own flush. `path` must have a
  // directory part, since an empty parent cannot be opened.
  const Fd directory(path.parent_path(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (::fsync(directory.get()) != 0) fail(errno, "cannot flush", path.parent_path());
}

}  // namespace orvo::admin
