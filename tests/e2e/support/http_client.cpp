/*
 * Speaks blocking HTTP/1.1 over one connected socket that the client object owns. Requests are
 * built as text and leave through send_raw; answers arrive in chunks from read_some and collect in
 * pending_, from whose front the readers cut a head or a body. Bytes beyond that cut stay in
 * pending_ for the next read, so responses must be read in the order of their requests. After
 * read_response_head the body is still next in line and has to be consumed before another response
 * is read.
 */
#include "http_client.hpp"

#include <arpa/inet.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <thread>

namespace orvo::test {

namespace {

std::string lower(std::string text) {
  // The lambda takes unsigned char because std::tolower is undefined for negative values, which a
  // plain char above 127 may have.
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

// Returns a connected descriptor that the caller must close, or -1 when the connection is refused
// or the path has no socket.
int connect_unix(const std::string& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

// A missing header and one with an empty value both give "". The name must already be in lower
// case, since the map is searched as it stands.
std::string HttpResponse::header(const std::string& lower_name) const {
  const auto it = headers.find(lower_name);
  return it == headers.end() ? std::string() : it->second;
}

bool can_connect_unix(const std::string& path) {
  const int fd = connect_unix(path);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

HttpClient HttpClient::unix_socket(const std::string& path) {
  const int fd = connect_unix(path);
  if (fd < 0) throw std::runtime_error("cannot connect to " + path);
  return HttpClient(fd);
}

HttpClient HttpClient::tcp(const std::string& ip, int port, const std::string& from) {
  const bool v6 = ip.find(':') != std::string::npos;
  const int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The address `text` with `port`, in the family of `ip`.
  const auto socket_address = [v6](const std::string& text, int port_number) {
    sockaddr_storage storage{};
    if (v6) {
      auto& address = reinterpret_cast<sockaddr_in6&>(storage);
      address.sin6_family = AF_INET6;
      address.sin6_port = htons(static_cast<uint16_t>(port_number));
      inet_pton(AF_INET6, text.c_str(), &address.sin6_addr);
    } else {
      auto& address = reinterpret_cast<sockaddr_in&>(storage);
      address.sin_family = AF_INET;
      address.sin_port = htons(static_cast<uint16_t>(port_number));
      inet_pton(AF_INET, text.c_str(), &address.sin_addr);
    }
    return storage;
  };
  // The storage is larger than either address type, so bind and connect get the size that belongs
  // to the chosen family.
  const socklen_t size = v6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
  if (!from.empty()) {
    // Port 0 lets the system pick a free local port. The bind has to come before connect, which
    // would otherwise choose the local address itself.
    const sockaddr_storage local = socket_address(from, 0);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&local), size) != 0) {
      ::close(fd);
      throw std::runtime_error("cannot bind to " + from);
    }
  }
  const sockaddr_storage remote = socket_address(ip, port);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&remote), size) != 0) {
    ::close(fd);
    throw std::runtime_error("cannot connect to " + ip + ":" + std::to_string(port));
  }
  return HttpClient(fd);
}

// The source is left with -1, so its destructor does not close the descriptor that now belongs to
// this object.
HttpClient::HttpClient(HttpClient&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), pending_(std::move(other.pending_)) {}

HttpClient& HttpClient::operator=(HttpClient&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    pending_ = std::move(other.pending_);
  }
  return *this;
}

HttpClient::~HttpClient() {
  if (fd_ >= 0) ::close(fd_);
}

void HttpClient::send_raw(const std::string& bytes) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    // send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a write to a closed
    // connection into an error; without it SIGPIPE would end the test process.
    const ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) throw std::runtime_error("send failed");
    sent += static_cast<std::size_t>(n);
  }
}

bool HttpClient::wait_read_by_server(int timeout_ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    // On a Unix socket: the bytes sent that the peer has not read yet.
    int unread = 0;
    if (::ioctl(fd_, SIOCOUTQ, &unread) != 0) throw std::runtime_error("SIOCOUTQ failed");
    if (unread == 0) return true;
    // The deadline is tested after the queue, so even a timeout of 0 looks once.
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

// Waits up to 10 seconds for input and returns what one recv yields, at least one byte. It throws
// on end of stream, so the callers' loops either make progress or stop.
std::string HttpClient::read_some() {
  pollfd p{fd_, POLLIN, 0};
  if (::poll(&p, 1, 10000) <= 0) throw std::runtime_error("timed out waiting for the server");
  char buffer[65536];
  const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
  if (n < 0) throw std::runtime_error("recv failed");
  if (n == 0) throw std::runtime_error("connection closed by the server");
  return std::string(buffer, static_cast<std::size_t>(n));
}

HttpResponse HttpClient::read_response(bool head) {
  HttpResponse response = read_response_head();
  std::size_t length = 0;
  // Without Content-Length the body is taken as empty. An answer to HEAD may announce a length
  // although no body follows, and waiting for it would time out.
  if (!head && response.headers.count("content-length")) {
    length = std::stoul(response.headers["content-length"]);
  }
  while (pending_.size() < length) pending_ += read_some();
  response.body = pending_.substr(0, length);
  // Only the body is removed: with "helloHTTP/1.1 200" pending and a length of 5, "hello" is
  // returned and the next status line stays.
  pending_.erase(0, length);
  return response;
}

HttpResponse HttpClient::read_response_head() {
  for (;;) {
    std::size_t end;
    while ((end = pending_.find("\r\n\r\n")) == std::string::npos) pending_ += read_some();
    HttpResponse response;
    const std::string head_text = pending_.substr(0, end);
    // The extra 4 are the blank line's "\r\n\r\n", so pending_ now begins with the body or the
    // next response.
    pending_.erase(0, end + 4);
    std::size_t line_end = head_text.find("\r\n");
    const std::string status_line = head_text.substr(0, line_end);
    // In "HTTP/1.1 200 OK" the first space is at 8, so the three characters from 9 give 200.
    response.status = std::stoi(status_line.substr(status_line.find(' ') + 1, 3));
    while (line_end != std::string::npos) {
      const std::size_t start = line_end + 2;
      // The last header line has no "\r\n" after it within head_text. line_end then becomes npos,
      // substr runs to the end of the text, and the loop stops after this line.
      line_end = head_text.find("\r\n", start);
      const std::string line = head_text.substr(start, line_end - start);
      const auto colon = line.find(':');
      if (colon == std::string::npos) continue;
      std::string value = line.substr(colon + 1);
      // A value of nothing but spaces gives npos here, which erases it all.
      value.erase(0, value.find_first_not_of(' '));
      // emplace keeps the first value when a header name is repeated.
      response.headers.emplace(lower(line.substr(0, colon)), value);
    }
    if (response.status == 100) continue;  // interim answer to Expect: 100-continue
    return response;
  }
}

HttpResponse HttpClient::request(const std::string& method, const std::string& target,
                                 const Headers& headers, const std::string& body) {
  std::string text = method + " " + target + " HTTP/1.1\r\nHost: localhost\r\n";
  for (const auto& [name, value] : headers) text += name + ": " + value + "\r\n";
  // A POST with no body still announces "Content-Length: 0", while a GET without a body sends no
  // length.
  if (!body.empty() || method == "POST") {
    text += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  }
  text += "\r\n" + body;
  send_raw(text);
  return read_response(method == "HEAD");
}

HttpResponse HttpClient::post_rpc(const std::string& body, const Headers& headers) {
  // Caller headers are appended, not merged: a Content-Type among them is sent as a second header.
  Headers all{{"Content-Type", "application/json"}};
  all.insert(all.end(), headers.begin(), headers.end());
  return request("POST", "/rpc", all, body);
}

bool HttpClient::closed_by_peer(int timeout_ms) {
  pollfd p{fd_, POLLIN, 0};
  if (::poll(&p, 1, timeout_ms) <= 0) return false;
  char byte;
  // MSG_PEEK leaves a waiting byte in the socket, so a false result costs the next read nothing.
  return ::recv(fd_, &byte, 1, MSG_PEEK) == 0;
}

std::string HttpClient::read_until_closed(int timeout_ms) {
  std::string rest = std::exchange(pending_, {});
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    // The timeout covers the whole wait, not each read, so the remaining time is worked out anew
    // every round.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd p{fd_, POLLIN, 0};
    // The check for zero or less comes first because poll takes a negative timeout as waiting
    // forever.
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) {
      throw std::runtime_error("the server kept the connection open");
    }
    char buffer[65536];
    const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
    // A server that closes with input still unread makes the system reset the connection.
    if (n == 0 || (n < 0 && errno == ECONNRESET)) return rest;
    if (n < 0) throw std::runtime_error("recv failed");
    rest.append(buffer, static_cast<std::size_t>(n));
  }
}

}  // namespace orvo::test
