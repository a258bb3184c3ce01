#pragma once
// HTTP/1.1 framing for the load generator: the JSON-RPC POST it sends, and the responses it
// cuts off the byte stream (Content-Length bodies only, which is all the server and nginx send).

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace orvo::load {

// A keep-alive `POST /rpc` carrying `body` as application/json.
std::string rpc_request(std::string_view body);

struct Response {
  unsigned status = 0;
  std::string body;
  bool closes = false;  // the server announced `Connection: close`
};

class ResponseReader {
 public:
  void append(const char* data, std::size_t size) { buffer_.append(data, size); }

  // The next complete response, or nullopt while it is incomplete. Throws std::runtime_error
  // on a head it cannot read (no status, no Content-Length).
  std::optional<Response> next();

 private:
  std::string buffer_;
};

// Whether a JSON-RPC answer of the server is an error: its keys are sorted, so an error object
// starts with "error" while a success starts with "id".
inline bool is_error_body(std::string_view body) {
  return body.starts_with("{\"error\"");
}

}  // namespace orvo::load
