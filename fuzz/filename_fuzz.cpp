// The attachment file-name sanitiser: whatever a client sends, the result is one harmless path
// component that the file system takes (at most 255 bytes, still UTF-8 when the name was), and
// sanitising it again changes nothing. The shortening alone keeps a prefix of the name, or of
// the part before the extension followed by the whole extension, which it keeps whenever
// enough room is left before it.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "domain/attachments.hpp"
#include "fuzz_check.hpp"
#include "util/file_name.hpp"
#include "util/unicode.hpp"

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

void check_shortening(std::string_view name) {
  const std::string shortened = orvo::shorten_file_name(name);
  FUZZ_REQUIRE(shortened.size() <= orvo::kMaxFileNameBytes);
  if (name.size() <= orvo::kMaxFileNameBytes) {
    FUZZ_REQUIRE(shortened == name);
    return;
  }
  if (orvo::is_valid_utf8(name)) FUZZ_REQUIRE(orvo::is_valid_utf8(shortened));
  const auto dot = name.rfind('.');
  const bool has_extension = dot != std::string_view::npos && dot > 0;
  const std::string_view extension = has_extension ? name.substr(dot) : std::string_view();
  bool extension_kept = false;
  if (has_extension && shortened.size() > extension.size() && shortened.ends_with(extension)) {
    const std::string_view stem =
        std::string_view(shortened).substr(0, shortened.size() - extension.size());
    extension_kept = !stem.ends_with('.') && name.substr(0, dot).starts_with(stem);
  }
  FUZZ_REQUIRE(extension_kept || (!shortened.empty() && name.starts_with(shortened)));
  // At most three bytes are given back to end at a character boundary, so four bytes of room
  // always keep the first byte before the extension.
  if (has_extension && extension.size() + 4 <= orvo::kMaxFileNameBytes && name[0] != '.') {
    FUZZ_REQUIRE(extension_kept);
  }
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
  FUZZ_REQUIRE(sanitized.size() <= orvo::kMaxFileNameBytes);
  if (orvo::is_valid_utf8(name)) FUZZ_REQUIRE(orvo::is_valid_utf8(sanitized));
  FUZZ_REQUIRE(orvo::sanitize_attachment_filename(sanitized) == sanitized);
  check_shortening(name);
  return 0;
}
