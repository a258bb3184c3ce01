#pragma once
// A blob read in parts, so that a large one never sits whole in memory.

#include <cstddef>
#include <cstdint>
#include <string>

namespace orvo {

class BlobReader {
 public:
  virtual ~BlobReader() = default;

  // The bytes not read yet; the blob's size is fixed when it is opened.
  virtual std::uint64_t remaining() const = 0;
  // The next `max_bytes` bytes, fewer only at the end. Throws StorageError when the blob cannot
  // be read or ends before its size.
  virtual std::string read(std::size_t max_bytes) = 0;
};

}  // namespace orvo
