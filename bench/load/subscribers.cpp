/*
 * Opens a number of connections, each with its own thread that counts the frames it receives until
 * told to stop. The threads share a stop flag and the time of the latest frame on any connection.
 * drain() watches that time to decide when the stream has dried up, then stops the threads and
 * collects the counts; after that the object receives nothing more.
 */
#include "subscribers.hpp"

#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>

namespace orvo::load {

namespace {

std::int64_t steady_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

std::uint64_t FrameCounter::feed(const char* data, std::size_t size) {
  std::uint64_t frames = 0;
  while (size > 0) {
    if (header_size_ < sizeof header_) {
      header_[header_size_++] = static_cast<unsigned char>(*data++);
      --size;
      // Without this, body_left_, still 0 from the previous frame, would make a partial header
      // count as a frame.
      if (header_size_ < sizeof header_) continue;
      // Bytes 00 00 01 02 give 258. A length of 0 completes the frame at once, without a body.
      body_left_ = std::uint64_t{header_[0]} << 24 | std::uint64_t{header_[1]} << 16 |
                   std::uint64_t{header_[2]} << 8 | header_[3];
    } else {
      const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(body_left_, size));
      data += take;
      size -= take;
      body_left_ -= take;
    }
    if (body_left_ == 0) {
      ++frames;
      header_size_ = 0;
    }
  }
  return frames;
}

Subscribers::Subscribers(const Target& events, int count) {
  for (int i = 0; i < count; ++i) {
    const int fd = connect_to(events);
    if (fd < 0) {
      // A constructor that throws gets no destructor call, and destroying a joinable thread would
      // end the program.
      stop();
      throw std::runtime_error("cannot connect to " + events.shown + ": " + std::strerror(errno));
    }
    // A short receive timeout lets the reader notice the end of the run.
    const timeval timeout{0, 50'000};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    auto reader = std::make_unique<Reader>();
    reader->fd = fd;
    // The thread keeps a plain pointer, which stays valid while readers_ grows because the Reader
    // itself does not move.
    reader->thread = std::thread([this, r = reader.get()] {
      FrameCounter counter;
      char buffer[65536];
      while (!stopping_.load(std::memory_order_relaxed)) {
        const ssize_t n = ::recv(r->fd, buffer, sizeof buffer, 0);
        if (n == 0) break;
        if (n < 0) continue;  // timeout or interruption
        if (const auto frames = counter.feed(buffer, static_cast<std::size_t>(n))) {
          r->frames.fetch_add(frames, std::memory_order_relaxed);
          last_frame_ns_.store(steady_ns(), std::memory_order_relaxed);
        }
      }
    });
    readers_.push_back(std::move(reader));
  }
}

Subscribers::~Subscribers() {
  stop();
}

std::vector<std::uint64_t> Subscribers::drain(std::chrono::milliseconds quiet,
                                              std::chrono::milliseconds limit) {
  const auto give_up = steady_ns() + std::chrono::nanoseconds(limit).count();
  const auto quiet_ns = std::chrono::nanoseconds(quiet).count();
  while (steady_ns() < give_up && steady_ns() - last_frame_ns_.load() < quiet_ns) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  stop();
  std::vector<std::uint64_t> counts;
  for (const auto& reader : readers_) counts.push_back(reader->frames.load());
  return counts;
}

void Subscribers::stop() {
  stopping_ = true;
  // Joined before closing, so no thread reads from a descriptor number that has been reused. Once
  // joined and set to -1, a reader is skipped, so the destructor may call this again after
  // drain().
  for (auto& reader : readers_) {
    if (reader->thread.joinable()) reader->thread.join();
    if (reader->fd >= 0) ::close(reader->fd);
    reader->fd = -1;
  }
}

}  // namespace orvo::load
