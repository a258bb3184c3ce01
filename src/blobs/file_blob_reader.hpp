#pragma once
// A blob of the local store, read through one descriptor: a blob replaced or deleted after it
// was opened is still read as it was when opened.

#include <filesystem>

#include "blobs/blob_reader.hpp"

namespace orvo {

class FileBlobReader final : public BlobReader {
 public:
  // Opens the file; throws StorageError with the system's reason.
  explicit FileBlobReader(const std::filesystem::path& path);
  ~FileBlobReader() override;
  FileBlobReader(const FileBlobReader&) = delete;
  FileBlobReader& operator=(const FileBlobReader&) = delete;

  std::uint64_t remaining() const override { return remaining_; }
  // Closes the file once the last byte is read.
  std::string read(std::size_t max_bytes) override;

 private:
  void close();

  int fd_;
  std::uint64_t remaining_ = 0;
};

}  // namespace orvo
