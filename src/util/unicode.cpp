/*
 * Walks UTF-8 text one code point at a time to count, cut, trim, lower, repair and validate it.
 * The functions share one decoding step over utf8proc that reports a bad byte as -1 with length 1,
 * so the loops keep moving and each caller decides what such a byte means. Counting and cutting by
 * grapheme use one scan, which keeps them in agreement. Prefixes and trimmed texts are views into
 * the argument, so they must not outlive its bytes.
 */
#include "util/unicode.hpp"

#include <utf8proc.h>

#include <limits>

namespace orvo {

namespace {

// The -1 of an undecodable byte matches nothing here, so trimming stops at one.
bool is_white_space(utf8proc_int32_t c) {
  return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f ||
         c == 0x3000;
}

// Decodes the code point at `offset`; its length in `length` (1 for an invalid byte).
utf8proc_int32_t decode(std::string_view text, std::size_t offset, std::size_t& length) {
  utf8proc_int32_t c = -1;
  const auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(text.data() + offset),
                                  static_cast<utf8proc_ssize_t>(text.size() - offset), &c);
  length = n > 0 ? static_cast<std::size_t>(n) : 1;
  return n > 0 ? c : -1;
}

struct GraphemeScan {
  std::size_t count;  // clusters read, at most the limit
  std::size_t end;    // byte offset after the last of them
};

// Counts clusters, stopping where the one after cluster `limit` would begin.
GraphemeScan scan_graphemes(std::string_view utf8, std::size_t limit) {
  std::size_t count = 0;
  utf8proc_int32_t previous = -1;
  utf8proc_int32_t state = 0;
  for (std::size_t offset = 0; offset < utf8.size();) {
    std::size_t length;
    const utf8proc_int32_t c = decode(utf8, offset, length);
    // An invalid byte is a cluster of its own and ends the one before it.
    const bool starts_cluster =
        c < 0 || previous < 0 || utf8proc_grapheme_break_stateful(previous, c, &state);
    if (starts_cluster) {
      // The end is known only once the next cluster begins. For "e", U+0301, "x" and a limit of 1,
      // the accent joins the "e", and the "x" at offset 3 stops the scan with {1, 3}. A limit of 0
      // stops at offset 0.
      if (count == limit) return {count, offset};
      ++count;
    }
    // The break state belongs to the run before the bad byte; if kept, it could influence the
    // clusters after it.
    if (c < 0) state = 0;
    previous = c;
    offset += length;
  }
  return {count, utf8.size()};
}

}  // namespace

std::size_t grapheme_count(std::string_view utf8) {
  return scan_graphemes(utf8, std::numeric_limits<std::size_t>::max()).count;
}

std::string_view grapheme_prefix(std::string_view utf8, std::size_t max) {
  return utf8.substr(0, scan_graphemes(utf8, max).end);
}

std::string lower_case(std::string_view utf8) {
  std::string lowered;
  lowered.reserve(utf8.size());
  for (std::size_t offset = 0; offset < utf8.size();) {
    std::size_t length;
    const utf8proc_int32_t c = decode(utf8, offset, length);
    if (c < 0) {
      lowered.append(utf8.substr(offset, length));
    } else {
      // The lowered form may take more or fewer bytes than the original, so it is encoded afresh;
      // four bytes hold the longest UTF-8 sequence.
      utf8proc_uint8_t encoded[4];
      const auto size = utf8proc_encode_char(utf8proc_tolower(c), encoded);
      lowered.append(reinterpret_cast<const char*>(encoded), static_cast<std::size_t>(size));
    }
    offset += length;
  }
  return lowered;
}

std::string_view trim_white_space(std::string_view utf8) {
  std::size_t begin = 0;
  while (begin < utf8.size()) {
    std::size_t length;
    if (!is_white_space(decode(utf8, begin, length))) break;
    begin += length;
  }
  std::size_t end = begin;
  for (std::size_t offset = begin; offset < utf8.size();) {
    std::size_t length;
    const bool space = is_white_space(decode(utf8, offset, length));
    offset += length;
    // The end moves only past non-space, so inner spaces stay: " a b " gives begin 1 and end 4, "a
    // b".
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
      // Bad bytes are replaced one by one, so the cut-off sequence e2 82 becomes two replacement
      // characters.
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
  return decode(bytes, offset, length) < 0 ? 0 : length;
}

}  // namespace orvo
