#include "util/file_name.hpp"

namespace orvo {

namespace {

bool is_continuation_byte(char c) {
  return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
}

// The longest prefix of `text` within `max_bytes` that ends at a character boundary. A UTF-8
// character has at most three continuation bytes, so backing up further would only eat into a
// run of stray ones.
std::string_view prefix_within(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return text;
  std::size_t cut = max_bytes;
  for (int step = 0; step < 3 && cut > 0 && is_continuation_byte(text[cut]); ++step) --cut;
  return text.substr(0, cut);
}

}  // namespace

std::string shorten_file_name(std::string_view name, std::size_t max_bytes) {
  if (name.size() <= max_bytes) return std::string(name);
  const auto dot = name.rfind('.');
  if (dot != std::string_view::npos && dot > 0 && name.size() - dot < max_bytes) {
    const std::string_view extension = name.substr(dot);
    std::string_view stem = prefix_within(name.substr(0, dot), max_bytes - extension.size());
    // "a." + ".txt" would make a parent step of the two dots.
    while (!stem.empty() && stem.back() == '.') stem.remove_suffix(1);
    if (!stem.empty()) return std::string(stem) + std::string(extension);
  }
  return std::string(prefix_within(name, max_bytes));
}

}  // namespace orvo
