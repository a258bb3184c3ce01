/*
 * Walks UTF-8 text by code point to count, trim, repair or check it. The loops rest on decode,
 * which reports an invalid byte as -1 with length 1, so they move forward on malformed input too.
 * What such a byte means is up to the function: it is counted, kept, replaced or refused.
 */
#include "validation/unicode.hpp"

#include <utf8proc.h>

namespace orvo {

namespace {

bool is_white_space(utf8proc_int32_t c) {
  return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f ||
         c == 0x205f || c == 0x3000;
}

// Decodes the code point at `offset`; its length in `length` (1 for an invalid byte).
utf8proc_int32_t decode(std::string_view text, std::size_t offset, std::size_t& length) {
  utf8proc_int32_t c = -1;
  // The remaining size is the limit, so a sequence cut off by the end of the view is an error and
  // not a read past it.
  const auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(text.data() + offset),
                                  static_cast<utf8proc_ssize_t>(text.size() - offset), &c);
  length = n > 0 ? static_cast<std::size_t>(n) : 1;
  return n > 0 ? c : -1;
}

}  // namespace

std::size_t grapheme_count(std::string_view utf8) {
  std::size_t count = 0;
  utf8proc_int32_t previous = -1;
  utf8proc_int32_t state = 0;
  for (std::size_t offset = 0; offset < utf8.size();) {
    std::size_t length;
    const utf8proc_int32_t c = decode(utf8, offset, length);
    offset += length;
    if (c < 0) {
      // An invalid byte counts as one and clears the context, so a combining accent right after it
      // counts separately.
      ++count;
      previous = -1;
      state = 0;
      continue;
    }
    // state carries context that a pair of code points lacks: four regional indicators in a row
    // count as two flags.
    if (previous < 0 || utf8proc_grapheme_break_stateful(previous, c, &state)) ++count;
    previous = c;
  }
  return count;
}

std::string_view trim_white_space(std::string_view utf8) {
  std::size_t begin = 0;
  while (begin < utf8.size()) {
    std::size_t length;
    if (!is_white_space(decode(utf8, begin, length))) break;
    begin += length;
  }
  std::size_t end = begin;
  // Scans forward and moves end past each non-space, so inner spaces stay: " a b " gives begin 1
  // and end 4.
  for (std::size_t offset = begin; offset < utf8.size();) {
    std::size_t length;
    const bool space = is_white_space(decode(utf8, offset, length));
    offset += length;
    if (!space) end = offset;
  }
  return utf8.substr(begin, end - begin);
}

std::size_t scalar_count(std::string_view utf8) {
  std::size_t count = 0;
  for (std::size_t offset = 0; offset < utf8.size(); ++count) {
    std::size_t length;
    decode(utf8, offset, length);
    offset += length;
  }
  return count;
}

std::string lossy_utf8(std::string_view bytes) {
  std::string text;
  text.reserve(bytes.size());
  for (std::size_t offset = 0; offset < bytes.size();) {
    std::size_t length;
    if (decode(bytes, offset, length) < 0) {
      // U+FFFD, added once for each invalid byte.
      text += "\xef\xbf\xbd";
    } else {
      text.append(bytes.substr(offset, length));
    }
    offset += length;
  }
  return text;
}

bool is_valid_utf8(std::string_view bytes) {
  for (std::size_t offset = 0; offset < bytes.size();) {
    const std::size_t length = utf8_sequence_length(bytes, offset);
    if (length == 0) return false;
    offset += length;
  }
  return true;
}

std::size_t utf8_sequence_length(std::string_view bytes, std::size_t offset) {
  std::size_t length;
  // decode sets length to 1 on failure, so its negative result has to decide.
  return decode(bytes, offset, length) < 0 ? 0 : length;
}

}  // namespace orvo
