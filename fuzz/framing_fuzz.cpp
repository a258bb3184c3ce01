// The framing decision against the HTTP library's own reading of the same header. The first
// input byte picks HTTP/1.0 or 1.1, the rest are the request's field lines. Whenever the
// library accepts the header and the decision lets the request through, the library reads the
// body the one way every reader agrees on: chunked exactly when Transfer-Encoding is present,
// never together with Content-Length. The decision also does not depend on letter case or on
// how the list is split into field lines, and naming another coding is always 501.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include "fuzz_check.hpp"
#include "http/framing.hpp"

namespace {

namespace bhttp = boost::beast::http;
using orvo::http::framing_refusal;

std::optional<unsigned> status_of(const std::vector<std::string_view>& codings, bool length,
                                  bool http_1_0) {
  const auto refusal = framing_refusal(codings, length, http_1_0);
  if (!refusal) return std::nullopt;
  return refusal->status;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const bool http_1_0 = (data[0] & 1) == 0;
  const std::string text = std::string("POST /rpc HTTP/1.") + (http_1_0 ? "0" : "1") + "\r\n" +
                           std::string(reinterpret_cast<const char*>(data) + 1, size - 1) +
                           "\r\n\r\n";

  bhttp::request_parser<bhttp::string_body> parser;
  parser.eager(false);
  boost::beast::error_code ec;
  parser.put(boost::asio::buffer(text), ec);
  if (ec || !parser.is_header_done()) return 0;  // the library refuses the header itself

  const auto& request = parser.get();
  std::vector<std::string_view> codings;
  const auto [first, last] = request.equal_range(bhttp::field::transfer_encoding);
  for (auto it = first; it != last; ++it) codings.emplace_back(it->value());
  const bool length = request.count(bhttp::field::content_length) > 0;
  const auto status = status_of(codings, length, http_1_0);

  FUZZ_REQUIRE(!status || *status == 400 || *status == 501);
  if (!status) {
    FUZZ_REQUIRE(parser.chunked() == !codings.empty());
    FUZZ_REQUIRE(!(parser.chunked() && length));
  }
  if (codings.empty()) return 0;

  std::string joined(codings.front());
  for (std::size_t i = 1; i < codings.size(); ++i) joined += "," + std::string(codings[i]);
  FUZZ_REQUIRE(status_of({joined}, length, http_1_0) == status);

  std::string upper = joined;
  std::transform(upper.begin(), upper.end(), upper.begin(), [](char c) {
    return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
  });
  FUZZ_REQUIRE(status_of({upper}, length, http_1_0) == status);

  if (!length && !http_1_0) {
    codings.emplace_back("gzip");
    FUZZ_REQUIRE(status_of(codings, false, false) == 501u);
  }
  return 0;
}
