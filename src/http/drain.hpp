#pragma once
// The requests being answered, so that a stop can let them finish: once the stop has begun, a
// request is refused instead of served, and the stop waits until every admitted one has been
// answered. Free of the network library, so that it can be tested alone.

#include <atomic>
#include <cstddef>

#include "util/work_count.hpp"

namespace orvo::http {

class Drain {
 public:
  using Clock = WorkCount::Clock;

  // Held from the moment a request has been read until its answer has been written.
  class Ticket {
   public:
    Ticket(Ticket&& other) noexcept : drain_(other.drain_), admitted_(other.admitted_) {
      other.drain_ = nullptr;
    }
    Ticket(const Ticket&) = delete;
    Ticket& operator=(const Ticket&) = delete;
    Ticket& operator=(Ticket&&) = delete;
    ~Ticket() {
      if (drain_ != nullptr) drain_->answering_.done();
    }
    // False when the stop had begun: the request must be refused, not served.
    bool admitted() const { return admitted_; }

   private:
    friend class Drain;
    Ticket(Drain* drain, bool admitted) : drain_(drain), admitted_(admitted) {}
    Drain* drain_;
    bool admitted_;
  };

  // Any thread. A refused request holds its ticket too, so that its answer is written before
  // the stop moves on.
  Ticket enter() {
    answering_.add();
    // Counted before the test: a stop that begins after this test sees the request.
    return Ticket(this, !stopping_.load());
  }

  // Refuses every request entered from now on.
  void begin_stop() { stopping_.store(true); }
  bool stopping() const { return stopping_.load(); }
  std::size_t answering() const { return answering_.count(); }

  // Returns once every ticket is given back, or at `deadline` with the number still held.
  std::size_t wait_answered(Clock::time_point deadline) { return answering_.wait_zero(deadline); }

 private:
  std::atomic<bool> stopping_{false};
  WorkCount answering_;
};

}  // namespace orvo::http
