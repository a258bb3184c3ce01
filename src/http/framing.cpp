#include "http/framing.hpp"

#include <algorithm>
#include <string>

namespace orvo::http {

namespace {

bool is_tchar(char c) {
  if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool is_token(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), is_tchar);
}

std::string_view trim_blanks(std::string_view text) {
  const auto first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t");
  return text.substr(first, last - first + 1);
}

bool is_chunked(std::string_view name) {
  return std::equal(name.begin(), name.end(), std::string_view("chunked").begin(),
                    std::string_view("chunked").end(), [](char a, char b) {
                      return (a >= 'A' && a <= 'Z' ? static_cast<char>(a - 'A' + 'a') : a) == b;
                    });
}

}  // namespace

std::optional<FramingRefusal> framing_refusal(std::span<const std::string_view> transfer_encodings,
                                              bool has_content_length, bool http_1_0) {
  if (transfer_encodings.empty()) return std::nullopt;
  // A body whose end two readers could find in different places lets one request hide inside
  // another (request smuggling): only the one framing every reader agrees on is read.
  if (has_content_length) return FramingRefusal{400, "Content-Length with Transfer-Encoding"};
  if (http_1_0) return FramingRefusal{400, "Transfer-Encoding in an HTTP/1.0 request"};

  // Several field lines mean the same as one line holding their values joined by commas.
  std::string list(transfer_encodings.front());
  for (const auto value : transfer_encodings.subspan(1)) {
    list += ',';
    list += value;
  }
  bool names_other_coding = false;
  std::size_t elements = 0;
  std::size_t plain_chunked = 0;
  for (std::string_view rest = list;;) {
    const auto comma = rest.find(',');
    const std::string_view element = trim_blanks(rest.substr(0, comma));
    const std::string_view name = trim_blanks(element.substr(0, element.find(';')));
    ++elements;
    if (is_token(name) && !is_chunked(name)) {
      names_other_coding = true;
    } else if (element.size() == name.size() && is_chunked(name)) {
      ++plain_chunked;
    }
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  // Codings other than chunked are not implemented here (RFC 9112 6.1); any other list leaves
  // the body's end uncertain (RFC 9112 6.3).
  if (names_other_coding) return FramingRefusal{501, "unsupported transfer coding"};
  if (elements == 1 && plain_chunked == 1) return std::nullopt;
  return FramingRefusal{400, "malformed Transfer-Encoding"};
}

}  // namespace orvo::http
