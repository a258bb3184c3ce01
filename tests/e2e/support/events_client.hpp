#pragma once
// A subscriber of the server's events socket, as the routing process would be: reads
// length-prefixed frames.

#include <optional>
#include <string>

namespace orvo::test {

class EventsClient {
 public:
  explicit EventsClient(const std::string& socket_path);
  ~EventsClient();
  EventsClient(const EventsClient&) = delete;
  EventsClient& operator=(const EventsClient&) = delete;

  // The next envelope's bytes, or nothing when none arrives within the timeout.
  std::optional<std::string> next(int timeout_ms = 3000);
  // Writes `bytes` to the server, which reads nothing from subscribers.
  void send(const std::string& bytes);
  // Shuts down the sending side only (the connection stays open for reading).
  void shut_down_sending();
  void close();

 private:
  bool fill(std::size_t size, int timeout_ms);
  int fd_ = -1;
  std::string pending_;
};

}  // namespace orvo::test
