/*
 * Pins down both Base64 alphabets, the padded standard one and the unpadded URL-safe one. Known
 * vectors and round trips cover what must be accepted, and tables of bad input cover what must be
 * refused. Two helpers turn the decoders' exceptions into text, so each refusal is checked for its
 * reason and offset.
 */
#include "util/base64.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace orvo {
namespace {

using ::testing::HasSubstr;

struct Vector {
  std::string bytes;
  std::string standard;
  std::string url_safe;
};

// RFC 4648 section 10, plus bytes that land on the two alphabet-specific digits.
const std::vector<Vector> kVectors{
    {"", "", ""},
    {"f", "Zg==", "Zg"},
    {"fo", "Zm8=", "Zm8"},
    {"foo", "Zm9v", "Zm9v"},
    {"foob", "Zm9vYg==", "Zm9vYg"},
    {"fooba", "Zm9vYmE=", "Zm9vYmE"},
    {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
    {"\xfb\xff\xbf", "+/+/", "-_-_"},
    {std::string("\0\0\0\xff", 4), "AAAA/w==", "AAAA_w"},
};

TEST(Base64, RoundTripsTheRfcVectorsInBothAlphabets) {
  for (const auto& v : kVectors) {
    SCOPED_TRACE(v.standard);
    EXPECT_EQ(base64_encode(v.bytes), v.standard);
    EXPECT_EQ(base64_decode(v.standard), v.bytes);
    EXPECT_EQ(base64url_encode(v.bytes), v.url_safe);
    EXPECT_EQ(base64url_decode(v.url_safe), v.bytes);
  }
}

TEST(Base64, EveryByteValueRoundTrips) {
  std::string all;
  for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
  // The lengths are 0, 85, 170 and 255, which leave 0, 1, 2 and 0 bytes after the last full group
  // of three, so each kind of ending is met.
  for (std::size_t length = 0; length <= all.size(); length += 85) {
    const std::string bytes = all.substr(0, length);
    EXPECT_EQ(base64_decode(base64_encode(bytes)), bytes);
    EXPECT_EQ(base64url_decode(base64url_encode(bytes)), bytes);
  }
}

// The text returned on success matches no expected message, so input that is wrongly accepted
// fails its case.
std::string standard_failure(const std::string& text) {
  try {
    base64_decode(text);
  } catch (const Base64Error& e) {
    return e.what();
  }
  return "(accepted)";
}

std::string url_failure(const std::string& text) {
  try {
    base64url_decode(text);
  } catch (const Base64Error& e) {
    return e.what();
  }
  return "(accepted)";
}

// Each byte string has one accepted spelling. In "Zh==" two digits carry 12 bits for one byte,
// which leaves four spare; h is digit 33, or 100001, so the spare bits are 0001 and not zero. With
// g, digit 32, they are zero.
TEST(Base64, StandardDecoderRefusesEveryNonCanonicalSpelling) {
  const std::vector<std::pair<std::string, std::string>> cases{
      {"Zg", "invalid length 2"},   // padding missing
      {"Zg=", "invalid length 3"},  // padding short
      {"Zg===", "invalid length 5"},
      {"Z===", "invalid padding at offset 1"},
      {"====", "invalid padding at offset 0"},
      {"Zh==", "non-zero trailing bits at offset 1"},      // "Zg==" is the one spelling of "f"
      {"Zm9=", "non-zero trailing bits at offset 2"},      // "Zm8="
      {"Zg==Zg==", "invalid character 0x3d at offset 2"},  // padding inside
      {"Zm9 YmFy", "invalid character 0x20 at offset 3"},
      {"Zm9vYmF\n", "invalid character 0x0a at offset 7"},
      {"Zm9v-_8=", "invalid character 0x2d at offset 4"},  // URL-safe digits
      {"Zm\xc3\xa9", "invalid character 0xc3 at offset 2"},
      {std::string("Zm9\0", 4), "invalid character 0x00 at offset 3"},
  };
  for (const auto& [text, message] : cases) {
    SCOPED_TRACE(text);
    EXPECT_THAT(standard_failure(text), HasSubstr(message));
  }
}

// Here "=" is just another invalid character. A length of 5 leaves a single digit over, and its 6
// bits can't fill a byte.
TEST(Base64, UrlSafeDecoderRefusesPaddingStandardDigitsAndImpossibleLengths) {
  const std::vector<std::pair<std::string, std::string>> cases{
      {"Zg==", "invalid character 0x3d at offset 2"},
      {"+/+/", "invalid character 0x2b at offset 0"},
      {"Zm9vY", "invalid length 5"},
      {"Zh", "non-zero trailing bits at offset 1"},
      {"Zm9", "non-zero trailing bits at offset 2"},
  };
  for (const auto& [text, message] : cases) {
    SCOPED_TRACE(text);
    EXPECT_THAT(url_failure(text), HasSubstr(message));
  }
}

}  // namespace
}  // namespace orvo
