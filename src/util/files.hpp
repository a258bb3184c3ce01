#pragma once
// Whole-file writes with the operating system's error number instead of exceptions.

#include <filesystem>
#include <string_view>

namespace orvo {

// Creates or truncates `path` and writes `content`; returns 0 or the errno of the failure.
int write_file(const std::filesystem::path& path, std::string_view content);

}  // namespace orvo
