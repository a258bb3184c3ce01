/*
 * Reads a file in consecutive chunks through a single descriptor. The constructor takes the size
 * from fstat as the count of bytes left, and each completed read lowers that count. At zero the
 * descriptor is closed early, and further reads return an empty string without touching it.
 */
#include "blobs/file_blob_reader.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "blobs/storage.hpp"
#include "util/error_chain.hpp"

namespace orvo {

namespace {

[[noreturn]] void fail_os(int errnum) {
  throw StorageError(os_error_text(errnum));
}

}  // namespace

FileBlobReader::FileBlobReader(const std::filesystem::path& path)
    : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {
  if (fd_ < 0) fail_os(errno);
  struct stat info {};
  if (::fstat(fd_, &info) != 0) {
    // Saved first because close() may overwrite errno. A constructor that throws gets no
    // destructor call, so the descriptor has to be closed here.
    const int error = errno;
    close();
    fail_os(error);
  }
  remaining_ = info.st_size > 0 ? static_cast<std::uint64_t>(info.st_size) : 0;
  if (remaining_ == 0) close();
}

FileBlobReader::~FileBlobReader() {
  close();
}

std::string FileBlobReader::read(std::size_t max_bytes) {
  std::string bytes(static_cast<std::size_t>(std::min<std::uint64_t>(max_bytes, remaining_)), '\0');
  std::size_t filled = 0;
  while (filled < bytes.size()) {
    // A directory opens like a file and fails here, with EISDIR.
    const ssize_t n = ::read(fd_, bytes.data() + filled, bytes.size() - filled);
    if (n < 0) {
      if (errno == EINTR) continue;
      fail_os(errno);
    }
    if (n == 0) throw StorageError("blob ended before its size");
    filled += static_cast<std::size_t>(n);
  }
  remaining_ -= filled;
  if (remaining_ == 0) close();
  return bytes;
}

void FileBlobReader::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

}  // namespace orvo
