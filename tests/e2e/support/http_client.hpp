#pragma once
// A small blocking HTTP/1.1 client over a Unix or TCP socket, as the proxy would speak to the
// server. Keeps the connection open between requests; can also send raw bytes.

#include <map>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace orvo::test {

struct HttpResponse {
  int status = 0;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;

  std::string header(const std::string& lower_name) const;
  nlohmann::json json() const { return nlohmann::json::parse(body); }
};

using Headers = std::vector<std::pair<std::string, std::string>>;

class HttpClient {
 public:
  static HttpClient unix_socket(const std::string& path);
  // "::1" or "127.0.0.1"; `from` binds the local end to that address first (another loopback
  // address such as 127.0.0.2 makes a second peer).
  static HttpClient tcp(const std::string& ip, int port, const std::string& from = {});
  HttpClient(HttpClient&& other) noexcept;
  HttpClient& operator=(HttpClient&& other) noexcept;
  ~HttpClient();

  HttpResponse request(const std::string& method, const std::string& target,
                       const Headers& headers = {}, const std::string& body = {});
  // POST /rpc with a JSON content type.
  HttpResponse post_rpc(const std::string& body, const Headers& headers = {});

  void send_raw(const std::string& bytes);
  // Waits until the server has read every byte sent so far (Unix sockets only); false after the
  // timeout. Tells a test that a request has reached the server without waiting for its answer.
  bool wait_read_by_server(int timeout_ms = 5000);
  // Reads one response; `head` when it answers a HEAD request (no body follows).
  HttpResponse read_response(bool head = false);
  // Reads one response's status line and headers, and leaves its body unread.
  HttpResponse read_response_head();
  // True when the server has closed the connection (reads EOF within the timeout).
  bool closed_by_peer(int timeout_ms = 2000);
  // Whatever the server still sends, unread bytes of earlier reads included, until it closes the
  // connection (a reset counts as closing); throws when it is still open after the timeout.
  std::string read_until_closed(int timeout_ms = 5000);

 private:
  explicit HttpClient(int fd) : fd_(fd) {}
  std::string read_some();
  int fd_ = -1;
  std::string pending_;
};

// Whether a connection to the socket at `path` succeeds.
bool can_connect_unix(const std::string& path);

}  // namespace orvo::test
