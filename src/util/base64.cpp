/*
 * Turns bytes into base64 text and back for two alphabets, a padded standard one and an unpadded
 * URL-safe one. The public functions only choose an alphabet or its reverse table and whether
 * padding applies; two shared routines do the work. Both treat three bytes as one 24-bit group of
 * four 6-bit digits and handle a short last group separately. Decoding settles length and padding
 * before it reads a digit, and a refusal is thrown as Base64Error.
 */
#include "util/base64.hpp"

#include <array>
#include <cstdint>

#include <fmt/format.h>

namespace orvo {

namespace {

constexpr std::string_view kStandard =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kUrlSafe =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Digit values end at 63, so 0xff cannot be mistaken for one.
constexpr std::uint8_t kNotInAlphabet = 0xff;

// Inverts an alphabet into a table with an entry for each possible byte, so decoding can look up
// input without a range check. "=" keeps the marker too, which refuses padding in the middle of a
// text.
constexpr std::array<std::uint8_t, 256> reverse_of(std::string_view alphabet) {
  std::array<std::uint8_t, 256> table{};
  for (auto& entry : table) entry = kNotInAlphabet;
  for (std::size_t i = 0; i < alphabet.size(); ++i) {
    table[static_cast<unsigned char>(alphabet[i])] = static_cast<std::uint8_t>(i);
  }
  return table;
}

constexpr auto kStandardReverse = reverse_of(kStandard);
constexpr auto kUrlSafeReverse = reverse_of(kUrlSafe);

std::string encode(std::string_view bytes, std::string_view alphabet, bool pad) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  const auto at = [&](std::size_t k) {
    // Without the step through unsigned char, a byte from 0x80 up could be sign-extended and spill
    // ones over its neighbours in the group.
    return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[k]));
  };
  for (; i + 3 <= bytes.size(); i += 3) {
    // "Man" gives 0x4d616e, which splits into 19, 22, 5 and 46: "TWFu".
    const std::uint32_t group = at(i) << 16 | at(i + 1) << 8 | at(i + 2);
    out += alphabet[group >> 18 & 0x3f];
    out += alphabet[group >> 12 & 0x3f];
    out += alphabet[group >> 6 & 0x3f];
    out += alphabet[group & 0x3f];
  }
  const std::size_t rest = bytes.size() - i;
  if (rest == 1) {
    const std::uint32_t group = at(i) << 16;
    out += alphabet[group >> 18 & 0x3f];
    out += alphabet[group >> 12 & 0x3f];
    if (pad) out += "==";
  } else if (rest == 2) {
    const std::uint32_t group = at(i) << 16 | at(i + 1) << 8;
    out += alphabet[group >> 18 & 0x3f];
    out += alphabet[group >> 12 & 0x3f];
    out += alphabet[group >> 6 & 0x3f];
    if (pad) out += '=';
  }
  return out;
}

// Characters are reported by their byte value: the text may be anything a client sent, and
// the message travels back inside a JSON string.
[[noreturn]] void bad_character(std::string_view text, std::size_t offset) {
  throw Base64Error(fmt::format("invalid character 0x{:02x} at offset {}",
                                static_cast<unsigned char>(text[offset]), offset));
}

std::string decode(std::string_view text, const std::array<std::uint8_t, 256>& reverse,
                   bool padded) {
  std::string_view digits = text;
  if (padded) {
    if (text.size() % 4 != 0) {
      throw Base64Error(fmt::format("invalid length {}: not a multiple of 4", text.size()));
    }
    std::size_t padding = 0;
    while (padding < digits.size() && digits[digits.size() - 1 - padding] == '=') ++padding;
    // Since the length is a multiple of four, at most two "=" leave a last group of two, three or
    // four digits, never a lone one, whose six bits could not fill a byte.
    if (padding > 2)
      throw Base64Error(fmt::format("invalid padding at offset {}", text.size() - padding));
    digits.remove_suffix(padding);
  } else if (text.size() % 4 == 1) {
    throw Base64Error(fmt::format("invalid length {}", text.size()));
  }

  std::string out;
  out.reserve(digits.size() / 4 * 3 + 2);
  std::uint32_t group = 0;
  std::size_t filled = 0;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    const std::uint8_t value = reverse[static_cast<unsigned char>(digits[i])];
    if (value == kNotInAlphabet) bad_character(digits, i);
    group = group << 6 | value;
    if (++filled == 4) {
      out += static_cast<char>(group >> 16 & 0xff);
      out += static_cast<char>(group >> 8 & 0xff);
      out += static_cast<char>(group & 0xff);
      group = 0;
      filled = 0;
    }
  }
  // A final group of two or three digits carries 4 or 2 bits beyond the last byte; they must be
  // zero, or "QQ==" and "QR==" would both mean "A".
  if (filled == 2) {
    // "QQ" is 16, 16, so the group is 0x410: the low four bits are zero and the rest is 0x41, "A".
    // "QR" makes 0x411 and is refused.
    if ((group & 0x0f) != 0) {
      throw Base64Error(fmt::format("non-zero trailing bits at offset {}", digits.size() - 1));
    }
    out += static_cast<char>(group >> 4 & 0xff);
  } else if (filled == 3) {
    if ((group & 0x03) != 0) {
      throw Base64Error(fmt::format("non-zero trailing bits at offset {}", digits.size() - 1));
    }
    out += static_cast<char>(group >> 10 & 0xff);
    out += static_cast<char>(group >> 2 & 0xff);
  }
  return out;
}

}  // namespace

std::string base64_encode(std::string_view bytes) {
  return encode(bytes, kStandard, true);
}

std::string base64_decode(std::string_view text) {
  return decode(text, kStandardReverse, true);
}

std::string base64url_encode(std::string_view bytes) {
  return encode(bytes, kUrlSafe, false);
}

std::string base64url_decode(std::string_view text) {
  return decode(text, kUrlSafeReverse, false);
}

}  // namespace orvo
