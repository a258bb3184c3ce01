#pragma once
// Strict base64 (RFC 4648). Decoding accepts exactly one spelling per byte sequence: no
// white space, no characters outside the alphabet, and unused trailing bits must be zero, so
// two different texts never decode to the same bytes.

#include <stdexcept>
#include <string>
#include <string_view>

namespace orvo {

// A text that is not canonical base64 of the expected variant; what() says where and why.
class Base64Error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Standard alphabet (+ /) with "=" padding to a multiple of four characters.
std::string base64_encode(std::string_view bytes);
std::string base64_decode(std::string_view text);  // throws Base64Error

// URL-safe alphabet (- _) without padding; a length of 4n+1 is never valid.
std::string base64url_encode(std::string_view bytes);
std::string base64url_decode(std::string_view text);  // throws Base64Error

}  // namespace orvo
