/*
 * Connects to a Unix stream socket and cuts the bytes it receives into frames, each a four-byte
 * length and a body. fill gathers bytes in pending_ until enough are there, and next takes one
 * frame off the front, leaving any surplus for the following call. The object owns its descriptor,
 * and close sets it to -1 so that closing again does nothing.
 */
#include "events_client.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <stdexcept>

namespace orvo::test {

EventsClient::EventsClient(const std::string& socket_path) {
  fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, socket_path.c_str(), sizeof address.sun_path - 1);
  // A constructor that throws never gets its destructor run, so the descriptor is closed by hand.
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd_);
    throw std::runtime_error("cannot connect to " + socket_path);
  }
}

EventsClient::~EventsClient() {
  close();
}

void EventsClient::send(const std::string& bytes) {
  if (::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(bytes.size())) {
    throw std::runtime_error("events socket send failed");
  }
}

void EventsClient::shut_down_sending() {
  ::shutdown(fd_, SHUT_WR);
}

void EventsClient::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

bool EventsClient::fill(std::size_t size, int timeout_ms) {
  // Fixed once, so bytes that trickle in cannot stretch the wait. After a timeout they stay in
  // pending_ for a later call.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (pending_.size() < size) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                          deadline - std::chrono::steady_clock::now())
                          .count();
    pollfd p{fd_, POLLIN, 0};
    if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0) return false;
    char buffer[65536];
    const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
    if (n <= 0) throw std::runtime_error("events socket closed");
    pending_.append(buffer, static_cast<std::size_t>(n));
  }
  return true;
}

std::optional<std::string> EventsClient::next(int timeout_ms) {
  if (!fill(4, timeout_ms)) return std::nullopt;
  const auto* prefix = reinterpret_cast<const unsigned char*>(pending_.data());
  // Big-endian: 00 00 01 02 gives 258.
  const std::size_t length = std::size_t{prefix[0]} << 24 | std::size_t{prefix[1]} << 16 |
                             std::size_t{prefix[2]} << 8 | prefix[3];
  if (!fill(4 + length, timeout_ms)) throw std::runtime_error("truncated frame");
  std::string envelope = pending_.substr(4, length);
  pending_.erase(0, 4 + length);
  return envelope;
}

}  // namespace orvo::test
