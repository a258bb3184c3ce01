/*
 * Bounds client text: echoed_prefix finds the cut, and echoed compares sizes to learn whether the
 * mark is needed.
 */
#include "util/echoed_text.hpp"

#include <algorithm>

#include "util/unicode.hpp"

namespace orvo {

std::string_view echoed_prefix(std::string_view text) {
  std::size_t end = 0;
  for (std::size_t count = 0; end < text.size() && count < kEchoedCodePoints; ++count) {
    end += std::max<std::size_t>(utf8_sequence_length(text, end), 1);
  }
  // A view into the caller's text, valid only while that text lives.
  return text.substr(0, end);
}

std::string echoed(std::string_view text) {
  const std::string_view kept = echoed_prefix(text);
  if (kept.size() == text.size()) return std::string(text);
  return std::string(kept) + "…";
}

}  // namespace orvo
