#pragma once
// Subscribers of events.sock: each reads the length-prefixed frames the server pushes and
// counts them, as the routing process would.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

#include "target.hpp"

namespace orvo::load {

// Counts complete frames (a 4-byte big-endian length, then that many bytes) in a byte stream
// that arrives in arbitrary pieces.
class FrameCounter {
 public:
  std::uint64_t feed(const char* data, std::size_t size);  // frames completed by these bytes

 private:
  unsigned char header_[4]{};
  std::size_t header_size_ = 0;
  std::uint64_t body_left_ = 0;
};

class Subscribers {
 public:
  // Connects `count` subscribers and starts reading; throws std::runtime_error when one
  // cannot connect.
  Subscribers(const Target& events, int count);
  ~Subscribers();
  Subscribers(const Subscribers&) = delete;
  Subscribers& operator=(const Subscribers&) = delete;

  // Lets frames still under way arrive (until none came for `quiet`, `limit` at most), then
  // stops reading. Returns how many frames each subscriber received.
  std::vector<std::uint64_t> drain(std::chrono::milliseconds quiet,
                                   std::chrono::milliseconds limit);

 private:
  struct Reader {
    int fd;
    std::atomic<std::uint64_t> frames{0};
    std::thread thread;
  };
  void stop();

  std::vector<std::unique_ptr<Reader>> readers_;
  std::atomic<bool> stopping_{false};
  std::atomic<std::int64_t> last_frame_ns_{0};  // steady clock
};

}  // namespace orvo::load
