#pragma once
// What every accept loop does after a failed accept. Running out of file descriptors fails
// every accept at once, and the connection stays queued, so retrying at once would keep one
// core busy and write log lines as fast as the disk takes them until a descriptor is freed.

#include <cstdint>
#include <functional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/system/error_code.hpp>

#include "util/repeat_throttle.hpp"

namespace orvo::net {

class AcceptBackoff {
 public:
  // Writes one log line in the loop's own words: the system's error text and the number of
  // failures held back since the previous line.
  using LogLine = std::function<void(const std::string& error, std::uint64_t suppressed)>;

  explicit AcceptBackoff(LogLine log_line);

  // Logs the failure (at most one line per second) and waits 100 ms on the calling coroutine's
  // executor before the loop accepts again.
  boost::asio::awaitable<void> after(const boost::system::error_code& ec);

 private:
  LogLine log_line_;
  RepeatThrottle throttle_;
};

}  // namespace orvo::net
