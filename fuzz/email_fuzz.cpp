// The e-mail parser: any bytes get either parts or a reason, and the parts it returns are the
// text split at its separating "@".

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz_check.hpp"
#include "validation/email.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const orvo::EmailParse parsed = orvo::parse_email(text);
  FUZZ_REQUIRE(parsed.parts.has_value() == parsed.reason.empty());
  if (!parsed.parts) return 0;

  const auto [local, domain] = *parsed.parts;
  FUZZ_REQUIRE(!local.empty() && !domain.empty());
  FUZZ_REQUIRE(local.data() == text.data());
  FUZZ_REQUIRE(text[local.size()] == '@');
  FUZZ_REQUIRE(domain.data() == text.data() + local.size() + 1);
  FUZZ_REQUIRE(domain.size() == text.size() - local.size() - 1);
  // Outside quotes the first "@" is the separator.
  if (local.front() != '"') FUZZ_REQUIRE(local.find('@') == std::string_view::npos);
  return 0;
}
