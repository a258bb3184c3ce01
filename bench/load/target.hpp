#pragma once
// Where the load goes: a Unix socket path or a TCP HOST:PORT, and blocking connects to it.

#include <sys/socket.h>

#include <string>

namespace orvo::load {

struct Target {
  sockaddr_storage address{};
  socklen_t length = 0;
  bool tcp = false;
  std::string shown;  // for messages
};

// Both throw std::invalid_argument for an address that cannot be used. `host_port` is
// `HOST:PORT` or `[IPv6]:PORT`; the host may be a name.
Target unix_target(const std::string& path);
Target tcp_target(const std::string& host_port);

// A connected blocking socket (TCP_NODELAY on TCP), or -1 with errno set.
int connect_to(const Target& target);

// Sends all of `data`; false when the peer went away.
bool send_all(int fd, const char* data, std::size_t size);

}  // namespace orvo::load
