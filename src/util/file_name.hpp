#pragma once
// Fitting a file name within what the file system takes.

#include <cstddef>
#include <string>
#include <string_view>

namespace orvo {

// The longest file name (one path component) the usual Linux file systems take (NAME_MAX).
inline constexpr std::size_t kMaxFileNameBytes = 255;

// `name` when it has at most `max_bytes` bytes; otherwise a shortened name of at most
// `max_bytes` bytes, never cut inside a UTF-8 character. The extension (from the last "." that
// is not the first byte) is kept whole when at least one character of what precedes it still
// fits in front of it; that part is cut instead, and loses the dots it would then end with.
// Otherwise the name is cut as a whole. In invalid UTF-8 a cut backs up over at most three
// continuation bytes.
std::string shorten_file_name(std::string_view name, std::size_t max_bytes = kMaxFileNameBytes);

}  // namespace orvo
