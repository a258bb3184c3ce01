#pragma once
// The writers of the connected subscribers, so that a stop can close each one once it has
// written every envelope published before. Free of the network library.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>

#include "util/work_count.hpp"

namespace orvo {

class EventsWriters {
 public:
  using Clock = WorkCount::Clock;

  // A writer's place in the set, given up when it ends.
  class Membership {
   public:
    Membership(Membership&& other) noexcept : writers_(other.writers_), id_(other.id_) {
      other.writers_ = nullptr;
    }
    Membership(const Membership&) = delete;
    Membership& operator=(const Membership&) = delete;
    Membership& operator=(Membership&&) = delete;
    ~Membership();

    // Whether the writer, having nothing left to write, must end.
    bool finishing() const { return writers_->finishing_.load(); }

   private:
    friend class EventsWriters;
    Membership(EventsWriters* writers, std::uint64_t id) : writers_(writers), id_(id) {}
    EventsWriters* writers_;
    std::uint64_t id_;
  };

  // Called by each writer as it starts. `wake` makes the writer look again at its subscription
  // and at Membership::finishing(); it must not block.
  Membership join(std::function<void()> wake);

  // Asks every writer, present and future, to end once it has nothing left to write; returns
  // how many are writing.
  std::size_t finish();
  // Returns once every writer has ended, or at `deadline` with the number still writing.
  std::size_t wait_ended(Clock::time_point deadline) { return writing_.wait_zero(deadline); }

 private:
  void leave(std::uint64_t id);

  std::atomic<bool> finishing_{false};
  std::mutex mutex_;
  std::map<std::uint64_t, std::function<void()>> wakers_;
  std::uint64_t next_id_ = 0;
  WorkCount writing_;
};

}  // namespace orvo
