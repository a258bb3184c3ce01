#pragma once
// Counting user-perceived characters and trimming Unicode white space.

#include <cstddef>
#include <string>
#include <string_view>

namespace orvo {

// Extended grapheme clusters; the whole string is counted. Invalid UTF-8 counts byte by byte.
std::size_t grapheme_count(std::string_view utf8);

// The longest prefix of at most `max` clusters, counted as grapheme_count counts them; it never
// ends inside a cluster or a UTF-8 sequence. Stops reading after cluster `max`.
std::string_view grapheme_prefix(std::string_view utf8, std::size_t max);

// Each code point mapped to its simple lower-case form; invalid bytes are kept as they are.
std::string lower_case(std::string_view utf8);

// Without leading and trailing characters of the Unicode White_Space property.
std::string_view trim_white_space(std::string_view utf8);

bool is_valid_utf8(std::string_view bytes);

// The length of the well-formed UTF-8 sequence that starts at `offset`; 0 when it is not one.
std::size_t utf8_sequence_length(std::string_view bytes, std::size_t offset);

// The bytes as UTF-8, each invalid sequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);

// Unicode scalar values (code points); invalid bytes count one each.
std::size_t scalar_count(std::string_view utf8);

}  // namespace orvo
