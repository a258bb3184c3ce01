/*
 * Keeps one wake-up callback for each running writer under a mutex and counts the writers
 * separately, so a stop can wake them all and then wait for the count to reach zero.
 */
#include "events/events_writers.hpp"

namespace orvo {

EventsWriters::Membership::~Membership() {
  if (writers_ != nullptr) writers_->leave(id_);
}

EventsWriters::Membership EventsWriters::join(std::function<void()> wake) {
  writing_.add();
  const std::lock_guard lock(mutex_);
  const std::uint64_t id = next_id_++;
  wakers_.emplace(id, std::move(wake));
  return Membership(this, id);
}

std::size_t EventsWriters::finish() {
  // Set before the wake-ups: a writer woken by one must see it.
  finishing_.store(true);
  const std::lock_guard lock(mutex_);
  for (const auto& [id, wake] : wakers_) wake();
  return wakers_.size();
}

void EventsWriters::leave(std::uint64_t id) {
  {
    const std::lock_guard lock(mutex_);
    wakers_.erase(id);
  }
  // Counted down only after the waker is erased, so a writer no longer counted has no callback
  // left in the map.
  writing_.done();
}

}  // namespace orvo
