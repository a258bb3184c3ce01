// Strict base64, both variants: any bytes survive a round trip, and a text that decodes is the
// one canonical spelling of its bytes.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.hpp"
#include "util/base64.hpp"

namespace {

using Codec = std::string (*)(std::string_view);

void check_variant(std::string_view input, Codec encode, Codec decode) {
  FUZZ_REQUIRE(decode(encode(input)) == input);
  try {
    const std::string bytes = decode(input);
    FUZZ_REQUIRE(encode(bytes) == input);
  } catch (const orvo::Base64Error&) {
    // Most texts are not canonical base64; refusing them is the point.
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  check_variant(input, orvo::base64_encode, orvo::base64_decode);
  check_variant(input, orvo::base64url_encode, orvo::base64url_decode);
  return 0;
}
