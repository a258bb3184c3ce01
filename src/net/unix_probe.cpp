/*
 * Judges a socket path by the errno of one non-blocking connect, and closes its own descriptor
 * again whatever the result.
 */
#include "net/unix_probe.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace orvo::net {

UnixPeer probe_unix_socket(const std::filesystem::path& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // A path that fills sun_path exactly is refused too: the zeroed struct must keep one byte as the
  // terminator, which memcpy does not copy.
  if (path.native().size() >= sizeof address.sun_path) return UnixPeer::unknown;
  std::memcpy(address.sun_path, path.c_str(), path.native().size());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return UnixPeer::unknown;
  const int connected = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  // Saved before close, which may overwrite errno.
  const int error = errno;
  ::close(fd);
  if (connected == 0 || error == EAGAIN) return UnixPeer::answers;
  if (error == ECONNREFUSED || error == ENOENT) return UnixPeer::nobody;
  return UnixPeer::unknown;
}

}  // namespace orvo::net
