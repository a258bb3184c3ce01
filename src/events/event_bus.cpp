#include "events/event_bus.hpp"

#include <algorithm>

namespace orvo {

EventBus::EventBus(std::size_t capacity, std::size_t max_bytes)
    : ring_(std::max<std::size_t>(capacity, 1)), max_bytes_(max_bytes) {}

EventBus::Fill EventBus::fill() const {
  const std::lock_guard lock(mutex_);
  return {static_cast<std::size_t>(next_sequence_ - oldest_sequence_), held_bytes_};
}

void EventBus::drop_oldest() {
  Frame& slot = ring_[oldest_sequence_ % ring_.size()];
  held_bytes_ -= slot->size();
  slot.reset();
  ++oldest_sequence_;
}

void EventBus::publish(Frame frame) {
  std::vector<std::function<void()>*> to_wake;
  {
    const std::lock_guard lock(mutex_);
    if (subscriptions_.empty()) return;
    // Frames are as large as a client makes them, so a count alone would not bound the
    // memory a subscriber that stopped reading keeps alive; bytes bound it too.
    while (next_sequence_ - oldest_sequence_ == ring_.size() ||
           (next_sequence_ > oldest_sequence_ && held_bytes_ + frame->size() > max_bytes_)) {
      drop_oldest();
    }
    held_bytes_ += frame->size();
    ring_[next_sequence_ % ring_.size()] = std::move(frame);
    ++next_sequence_;
    for (Subscription* subscription : subscriptions_) {
      if (subscription->waiting_) {
        subscription->waiting_ = false;
        to_wake.push_back(&subscription->wake_);
      }
    }
    // Waking under the lock keeps a subscription from going away meanwhile; wakers only post.
    for (auto* wake : to_wake) (*wake)();
  }
}

std::unique_ptr<EventBus::Subscription> EventBus::subscribe(std::function<void()> wake) {
  const std::lock_guard lock(mutex_);
  std::unique_ptr<Subscription> subscription(
      new Subscription(*this, next_sequence_, std::move(wake)));
  subscriptions_.push_back(subscription.get());
  subscribers_.fetch_add(1, std::memory_order_release);
  return subscription;
}

EventBus::Subscription::Subscription(EventBus& bus, std::uint64_t position,
                                     std::function<void()> wake)
    : bus_(bus), position_(position), wake_(std::move(wake)) {}

EventBus::Subscription::~Subscription() {
  const std::lock_guard lock(bus_.mutex_);
  std::erase(bus_.subscriptions_, this);
  bus_.subscribers_.fetch_sub(1, std::memory_order_release);
}

std::uint64_t EventBus::Subscription::take(std::vector<Frame>& out, std::size_t max_frames,
                                           std::size_t max_bytes) {
  const std::lock_guard lock(bus_.mutex_);
  if (position_ < bus_.oldest_sequence_) {
    const std::uint64_t skipped = bus_.oldest_sequence_ - position_;
    position_ = bus_.oldest_sequence_;
    return skipped;
  }
  // The batch stays alive while its write is pending, also once the ring has dropped it: its
  // bytes are bounded for the same reason as the ring's.
  std::size_t bytes = 0;
  while (position_ < bus_.next_sequence_ && out.size() < max_frames) {
    const Frame& frame = bus_.ring_[position_ % bus_.ring_.size()];
    if (!out.empty() && bytes + frame->size() > max_bytes) break;
    bytes += frame->size();
    out.push_back(frame);
    ++position_;
  }
  if (out.empty()) waiting_ = true;
  return 0;
}

}  // namespace orvo
