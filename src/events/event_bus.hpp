#pragma once
// EventBus: a bounded broadcast ring of serialized envelope frames. Every subscriber has its
// own read position and receives, in order, every frame published after it subscribed. The
// ring holds at most `capacity` frames and at most `max_bytes` bytes of them; publishing drops
// the oldest frames until the new one fits (the newest frame is always kept, so one frame
// larger than `max_bytes` is held alone). A subscriber whose next frame was dropped skips to
// the oldest frame still held and learns how many it missed. Publishing never waits for a
// subscriber.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace orvo {

using Frame = std::shared_ptr<const std::string>;

class EventBus {
 public:
  class Subscription;

  EventBus(std::size_t capacity, std::size_t max_bytes);
  EventBus(const EventBus&) = delete;
  EventBus& operator=(const EventBus&) = delete;

  std::size_t capacity() const { return ring_.size(); }
  std::size_t max_bytes() const { return max_bytes_; }

  // What the ring holds now, read at once. Frames stay until newer ones push them out, whether
  // or not every subscriber has read them.
  struct Fill {
    std::size_t frames = 0;
    std::size_t bytes = 0;
  };
  Fill fill() const;
  // Whether publishing can reach anyone; without subscribers nothing needs to be serialized.
  bool has_subscribers() const { return subscriber_count() > 0; }
  std::size_t subscriber_count() const { return subscribers_.load(std::memory_order_acquire); }

  // Appends the frame and wakes the subscribers that wait for one. Dropped without subscribers.
  void publish(Frame frame);

  // A new subscription positioned after the latest frame. `wake` is called, from the
  // publishing thread, when a frame arrives for a subscriber that found none; it must not
  // block and must not call back into the bus.
  std::unique_ptr<Subscription> subscribe(std::function<void()> wake);

  class Subscription {
   public:
    ~Subscription();
    Subscription(const Subscription&) = delete;
    Subscription& operator=(const Subscription&) = delete;

    // Moves unread frames into `out`: up to `max_frames`, and no more once they add up to
    // `max_bytes` (at least one, whatever its size). Returns how many frames were skipped
    // because the subscriber fell behind (then `out` stays empty). When there is nothing to
    // read, the subscriber is marked waiting and `wake` is called on the next publication.
    std::uint64_t take(std::vector<Frame>& out, std::size_t max_frames, std::size_t max_bytes);

   private:
    friend class EventBus;
    Subscription(EventBus& bus, std::uint64_t position, std::function<void()> wake);

    EventBus& bus_;
    std::uint64_t position_;  // sequence number of the next frame to read
    std::function<void()> wake_;
    bool waiting_ = false;
  };

 private:
  void drop_oldest();

  mutable std::mutex mutex_;
  std::vector<Frame> ring_;
  const std::size_t max_bytes_;
  std::size_t held_bytes_ = 0;         // sizes of the frames from oldest_sequence_ on
  std::uint64_t oldest_sequence_ = 0;  // the oldest frame still held
  std::uint64_t next_sequence_ = 0;
  std::vector<Subscription*> subscriptions_;
  std::atomic<std::size_t> subscribers_{0};
};

}  // namespace orvo
