#pragma once
// The file-system calls through which the local blob store puts bytes on disk. They sit behind
// one seam so that a test can watch their order against the database's commits, or make one
// fail. Each returns 0 or the errno of the failure and throws nothing.

#include <filesystem>
#include <memory>
#include <string_view>

namespace orvo {

class FileLayer {
 public:
  virtual ~FileLayer() = default;
  // Writes `bytes` into a new file of its own in `dir` (mode 0600) and sets `created` to its
  // path; after a failure no such file is left.
  virtual int write_temporary(const std::filesystem::path& dir, std::string_view bytes,
                              std::filesystem::path& created) = 0;
  // Flushes the file or directory at `path`, with what it holds, to the disk.
  virtual int sync(const std::filesystem::path& path) = 0;
  // Renames `from` to `to`, replacing a file at `to` in one step.
  virtual int rename(const std::filesystem::path& from, const std::filesystem::path& to) = 0;
  // Creates one directory with mode 0700 whatever the umask; EEXIST when something is there.
  virtual int make_directory(const std::filesystem::path& path) = 0;
  // Removes the file, or the directory when it is empty.
  virtual int remove(const std::filesystem::path& path) = 0;
};

// The operating system's own calls.
std::shared_ptr<FileLayer> system_file_layer();

}  // namespace orvo
