#include "util/echoed_text.hpp"

#include <algorithm>

#include "util/unicode.hpp"

namespace orvo {

std::string echoed(std::string_view text) {
  std::size_t end = 0;
  for (std::size_t count = 0; end < text.size(); ++count) {
    if (count == kEchoedCodePoints) return std::string(text.substr(0, end)) + "…";
    end += std::max<std::size_t>(utf8_sequence_length(text, end), 1);
  }
  return std::string(text);
}

}  // namespace orvo
