/*
 * Turns a socket path or a host and port into a socket address, connects to it and writes to the
 * connection. Both kinds of address end up in the same struct, so only one TCP option depends on
 * which it was. Names are resolved once, when the target is made, so each connection goes to the
 * same address.
 */
#include "target.hpp"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace orvo::load {

Target unix_target(const std::string& path) {
  Target target;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // A path as long as sun_path would leave no room for the NUL that the zeroed array supplies.
  if (path.empty() || path.size() >= sizeof address.sun_path) {
    throw std::invalid_argument("unusable Unix socket path: " + path);
  }
  std::memcpy(address.sun_path, path.data(), path.size());
  std::memcpy(&target.address, &address, sizeof address);
  target.length = sizeof address;
  target.shown = "unix:" + path;
  return target;
}

Target tcp_target(const std::string& host_port) {
  // The last colon divides, since an IPv6 host has its own: [::1]:8080 becomes host ::1, without
  // the brackets, which getaddrinfo does not take, and port 8080.
  const auto colon = host_port.rfind(':');
  if (colon == std::string::npos || colon == 0) {
    throw std::invalid_argument("expected HOST:PORT, got " + host_port);
  }
  std::string host = host_port.substr(0, colon);
  if (host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  const std::string port = host_port.substr(colon + 1);
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (const int error = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &found); error != 0) {
    throw std::invalid_argument("cannot resolve " + host_port + ": " + ::gai_strerror(error));
  }
  Target target;
  std::memcpy(&target.address, found->ai_addr, found->ai_addrlen);
  target.length = found->ai_addrlen;
  target.tcp = true;
  target.shown = "tcp:" + host_port;
  ::freeaddrinfo(found);
  return target;
}

int connect_to(const Target& target) {
  const int fd = ::socket(target.address.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&target.address), target.length) != 0) {
    // close() may change errno, which callers read for their message.
    const int error = errno;
    ::close(fd);
    errno = error;
    return -1;
  }
  if (target.tcp) {
    // Requests are single small writes; waiting to coalesce them only adds latency.
    const int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  }
  return fd;
}

bool send_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    // One send may take only part of the data, hence the loop. MSG_NOSIGNAL makes a closed peer an
    // error return instead of a SIGPIPE.
    const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace orvo::load
