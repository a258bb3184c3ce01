#include "utf8.hpp"

#include <cstddef>

namespace orvo::proxy::detail {

namespace {

struct Scan {
  std::size_t length;  // bytes consumed: the whole sequence, or the maximal ill-formed subpart
  bool valid;
  bool truncated = false;  // ill-formed only because the text ends inside the sequence
};

// Table 3-7 of the Unicode standard: the lead byte fixes the length and the range allowed for
// the second byte; later bytes are plain continuation bytes.
Scan scan(std::string_view text, std::size_t pos) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(pos);
  if (lead < 0x80) return {1, true};
  std::size_t need = 0;
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    need = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    need = 3;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    need = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return {1, false};
  }
  std::size_t got = 1;
  while (got < need && pos + got < text.size()) {
    const unsigned char next = byte(pos + got);
    const bool fits = got == 1 ? (next >= low && next <= high) : (next >= 0x80 && next <= 0xBF);
    if (!fits) break;
    ++got;
  }
  return {got, got == need, got < need && pos + got == text.size()};
}

}  // namespace

std::optional<std::string> utf8_problem(std::string_view text) {
  for (std::size_t pos = 0; pos < text.size();) {
    const Scan s = scan(text, pos);
    if (!s.valid) {
      return std::string(s.truncated ? "incomplete UTF-8 sequence" : "invalid UTF-8 sequence") +
             " at byte " + std::to_string(pos);
    }
    pos += s.length;
  }
  return std::nullopt;
}

std::string utf8_lossy(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) {
    const Scan s = scan(text, pos);
    if (s.valid) {
      out.append(text.substr(pos, s.length));
    } else {
      out.append("\xEF\xBF\xBD");
    }
    pos += s.length;
  }
  return out;
}

}  // namespace orvo::proxy::detail
