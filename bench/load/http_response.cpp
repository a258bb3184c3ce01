/*
 * Frames JSON-RPC calls as HTTP/1.1 requests and cuts the responses back out of a byte stream. The
 * caller appends what the socket delivers and calls `next` until it returns nullopt; `next` finds
 * the end of a head, lets `read_head` take the status, length and close flag from it, and removes
 * the response once its body is complete.
 */
#include "http_response.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <stdexcept>

namespace orvo::load {

namespace {

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           // `std::tolower` is undefined for negative values other than EOF, hence the cast to
           // unsigned char.
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

bool icontains(std::string_view text, std::string_view word) {
  return std::search(text.begin(), text.end(), word.begin(), word.end(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         }) != text.end();
}

template <typename Number>
std::optional<Number> parse_number(std::string_view text) {
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  Number value{};
  // Stops at the first character that is no digit, so "200 OK" gives 200. No digit at all, or a
  // value too large for `Number`, gives nullopt.
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc{} || end == text.data()) return std::nullopt;
  return value;
}

struct Head {
  unsigned status = 0;
  std::size_t content_length = 0;
  bool closes = false;
};

Head read_head(std::string_view head) {
  // "HTTP/1.1 200 OK"
  const auto space = head.find(' ');
  const auto status = space == std::string_view::npos
                          ? std::nullopt
                          : parse_number<unsigned>(head.substr(space + 1));
  if (!head.starts_with("HTTP/1.") || !status) {
    throw std::runtime_error("malformed status line: " + std::string(head.substr(0, 40)));
  }
  Head result{*status};
  std::optional<std::size_t> length;
  std::size_t line_start = head.find("\r\n");
  while (line_start != std::string_view::npos) {
    line_start += 2;
    // The head comes without its closing blank line, so its last line has no CRLF: `line_end` is
    // then npos, `substr` takes the rest and the loop ends.
    const auto line_end = head.find("\r\n", line_start);
    const std::string_view line = head.substr(line_start, line_end - line_start);
    const auto colon = line.find(':');
    if (colon != std::string_view::npos) {
      const std::string_view name = line.substr(0, colon);
      const std::string_view value = line.substr(colon + 1);
      if (iequals(name, "content-length")) length = parse_number<std::size_t>(value);
      if (iequals(name, "connection") && icontains(value, "close")) result.closes = true;
    }
    line_start = line_end;
  }
  if (!length) throw std::runtime_error("response without Content-Length");
  result.content_length = *length;
  return result;
}

}  // namespace

std::string rpc_request(std::string_view body) {
  std::string request =
      "POST /rpc HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\nContent-Length: ";
  request += std::to_string(body.size());
  request += "\r\n\r\n";
  request += body;
  return request;
}

std::optional<Response> ResponseReader::next() {
  const auto head_end = buffer_.find("\r\n\r\n");
  if (head_end == std::string::npos) return std::nullopt;
  const Head head = read_head(std::string_view(buffer_).substr(0, head_end));
  const std::size_t body_start = head_end + 4;
  // Nothing is removed while the body is short, so the head is parsed again on the next call.
  if (buffer_.size() < body_start + head.content_length) return std::nullopt;
  Response response{head.status, buffer_.substr(body_start, head.content_length), head.closes};
  // Bytes after the body belong to the next response and stay.
  buffer_.erase(0, body_start + head.content_length);
  return response;
}

}  // namespace orvo::load
