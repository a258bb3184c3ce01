// The attachment file-name sanitiser: whatever a client sends, the result is one harmless path
// component, and sanitising it again changes nothing.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.hpp"
#include "handlers/attachment.hpp"

namespace {

bool has_control_character(std::string_view name) {
  for (const char c : name) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7f) return true;
  }
  return false;
}

bool contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view name(reinterpret_cast<const char*>(data), size);
  const std::string sanitized = orvo::sanitize_attachment_filename(name);

  FUZZ_REQUIRE(!has_control_character(sanitized));  // NUL included
  FUZZ_REQUIRE(!contains(sanitized, "/") && !contains(sanitized, "\\"));
  FUZZ_REQUIRE(!contains(sanitized, ".."));
  FUZZ_REQUIRE(!sanitized.starts_with('.'));
  for (const std::string_view slash :
       std::array<std::string_view, 3>{"\xE2\x81\x84", "\xE2\x88\x95", "\xEF\xBC\x8F"}) {
    FUZZ_REQUIRE(!contains(sanitized, slash));
  }
  FUZZ_REQUIRE(sanitized.size() <= name.size());
  FUZZ_REQUIRE(orvo::sanitize_attachment_filename(sanitized) == sanitized);
  return 0;
}
