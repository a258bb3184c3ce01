#include "http/framing.hpp"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace orvo::http {
namespace {

// The status that refuses the framing, 0 when it is accepted.
unsigned refusal_status(const std::vector<std::string_view>& lines, bool content_length = false,
                        bool http_1_0 = false) {
  const auto refusal = framing_refusal(lines, content_length, http_1_0);
  return refusal ? refusal->status : 0;
}

TEST(Framing, OnlyASingleChunkedCodingIsRead) {
  const std::vector<std::pair<std::vector<std::string_view>, unsigned>> cases{
      {{}, 0},
      {{"chunked"}, 0},
      {{"Chunked"}, 0},
      {{" chunked\t"}, 0},
      // Another coding named anywhere: not implemented.
      {{"gzip"}, 501},
      {{"identity"}, 501},
      {{"xchunked"}, 501},
      {{"chunked, identity"}, 501},
      {{"chunked, gzip"}, 501},
      {{"gzip, chunked"}, 501},
      {{"gzip", "chunked"}, 501},
      {{"chunked", "gzip"}, 501},
      {{"chunked, gzip;q=1"}, 501},
      {{"x-custom ,chunked"}, 501},
      // Only chunked, but not exactly once and plainly: the body's end is uncertain.
      {{"chunked, chunked"}, 400},
      {{"chunked", "chunked"}, 400},
      {{""}, 400},
      {{" "}, 400},
      {{","}, 400},
      {{"chunked,"}, 400},
      {{", chunked"}, 400},
      {{"chunked", ""}, 400},
      {{"chunked;x=1"}, 400},
      {{"chunked ;"}, 400},
      {{"\"chunked\""}, 400},
      {{"chun ked"}, 400},
      {{"chunked\xff"}, 400},
      {{"ch\xc3\xbcnked"}, 400},
  };
  for (const auto& [lines, status] : cases) {
    std::string shown;
    for (const auto line : lines) shown += "[" + std::string(line) + "]";
    SCOPED_TRACE(shown);
    EXPECT_EQ(refusal_status(lines), status);
  }
}

TEST(Framing, TransferEncodingIsNeverCombinedWithContentLengthOrHttp10) {
  for (const std::string_view coding : {"chunked", "gzip", "chunked, chunked"}) {
    SCOPED_TRACE(coding);
    EXPECT_EQ(refusal_status({coding}, true), 400u);
    EXPECT_EQ(refusal_status({coding}, false, true), 400u);
  }
  // Without Transfer-Encoding, Content-Length frames the body, in either version.
  EXPECT_EQ(refusal_status({}, true), 0u);
  EXPECT_EQ(refusal_status({}, true, true), 0u);
}

}  // namespace
}  // namespace orvo::http
