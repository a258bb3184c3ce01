/*
 * Broadcasts frames through a fixed ring shared by all subscriptions, each with its own read
 * position. A frame sits at its sequence number modulo the ring size, so a slow reader loses the
 * oldest frames instead of holding up the publisher.
 */
#include "fanout/event_bus.hpp"

#include <algorithm>

namespace orvo {

// At least one slot, since the ring size is the divisor when a slot is computed.
EventBus::EventBus(std::size_t capacity) : ring_(std::max<std::size_t>(capacity, 1)) {}

void EventBus::publish(Frame frame) {
  std::vector<std::function<void()>*> to_wake;
  {
    const std::lock_guard lock(mutex_);
    if (subscriptions_.empty()) return;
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
  // The bus keeps a plain pointer that the subscription's destructor removes, so the bus must
  // outlive its subscriptions.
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

std::uint64_t EventBus::Subscription::take(std::vector<Frame>& out, std::size_t max) {
  const std::lock_guard lock(bus_.mutex_);
  const std::uint64_t capacity = bus_.ring_.size();
  // With 4 slots and next sequence 10 the ring holds 6 to 9: a reader at 3 gets 3 back as skipped,
  // no frames, and resumes at 6.
  const std::uint64_t oldest = bus_.next_sequence_ > capacity ? bus_.next_sequence_ - capacity : 0;
  if (position_ < oldest) {
    const std::uint64_t skipped = oldest - position_;
    position_ = oldest;
    return skipped;
  }
  while (position_ < bus_.next_sequence_ && out.size() < max) {
    out.push_back(bus_.ring_[position_ % capacity]);
    ++position_;
  }
  // Set under the lock that found nothing to read, so no publish can slip in between. A reader
  // must keep taking until it gets nothing, or it is not woken.
  if (out.empty()) waiting_ = true;
  return 0;
}

}  // namespace orvo
