/*
 * Shortens client text by stepping over whole UTF-8 sequences; a length of 0 becomes 1, so an
 * invalid byte still moves on.
 */
#include "util/echo_cut.hpp"

#include <algorithm>

#include "util/unicode.hpp"

namespace orvo {

std::string cut_for_echo(std::string_view text) {
  std::size_t offset = 0;
  for (std::size_t count = 0; count < kEchoLimit && offset < text.size(); ++count) {
    offset += std::max<std::size_t>(1, utf8_sequence_length(text, offset));
  }
  if (offset == text.size()) return std::string(text);
  return std::string(text.substr(0, offset)) + "…";
}

}  // namespace orvo
