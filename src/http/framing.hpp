#pragma once
// Whether a request's body can be delimited safely, decided from its header alone, before any
// of the body is read. Free of the HTTP library, so that it can be tested and fuzzed alone.

#include <optional>
#include <span>
#include <string_view>

namespace orvo::http {

struct FramingRefusal {
  unsigned status;          // 400 or 501
  std::string_view reason;  // for the log
};

// `transfer_encodings` holds the values of every Transfer-Encoding field line, in order; they
// are read as one comma-separated list. Returns nothing when the body can be read as the header
// says: no Transfer-Encoding (the body is then what Content-Length declares, or empty), or a
// list of exactly one coding `chunked` (the name is case-insensitive) in an HTTP/1.1 request
// without Content-Length. Every other Transfer-Encoding is refused:
// - with Content-Length, or in an HTTP/1.0 request: 400;
// - naming any coding other than `chunked` ("gzip", "identity", "gzip, chunked",
//   "chunked, gzip;q=1"): 501;
// - otherwise ("chunked, chunked", an empty value or element, "chunked;x=1", a name that is not
//   a token): 400.
std::optional<FramingRefusal> framing_refusal(std::span<const std::string_view> transfer_encodings,
                                              bool has_content_length, bool http_1_0);

}  // namespace orvo::http
