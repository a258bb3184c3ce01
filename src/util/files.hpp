#pragma once
// Whole-file writes with the operating system's error number instead of exceptions, and the
// files and directories that only the server's own account may reach: the data directory holds
// every message and blob, so what the server creates there is private whatever the umask
// (directories 0700, files 0600). What exists already keeps its mode.

#include <filesystem>
#include <optional>
#include <string_view>
#include <system_error>

namespace orvo {

// Creates or truncates `path` and writes `content`; returns 0 or the errno of the failure.
int write_file(const std::filesystem::path& path, std::string_view content);

// Writes `content` into a new file of its own in `dir`, named ".replace-" and six random
// characters (a short fixed prefix, so that the name fits wherever a file name near the system's
// length limit fits), with mode 0600, and sets `created` to its path. Returns 0 or the errno of
// the failure, after which no such file is left.
int create_private_temporary(const std::filesystem::path& dir, std::string_view content,
                             std::filesystem::path& created);

// Creates `path` as an empty file with mode 0600 unless something exists there already;
// returns 0 or the errno of the failure.
int create_private_file(const std::filesystem::path& path);

// Creates `dir` and every missing ancestor, each with mode 0700; existing directories are left
// as they are. `ec` is set on failure, ENOTDIR when something on the way is not a directory.
void create_private_directories(const std::filesystem::path& dir, std::error_code& ec);

// The permission bits of `path` when its group or other accounts have any access; nothing when
// they have none or when `path` cannot be read.
std::optional<unsigned> access_beyond_owner(const std::filesystem::path& path);

}  // namespace orvo
