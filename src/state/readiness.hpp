#pragma once
// Whether the server can do its work, as GET /ready tells a service manager or load balancer:
// the database must take a write. A probe's outcome stands for the answers of the next two
// seconds, so that frequent checks cost at most one commit per two seconds between them.

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

namespace orvo {

namespace db {
class Db;
}

class Readiness {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr Clock::duration kFreshFor = std::chrono::seconds(2);

  struct Outcome {
    bool ready = false;
    std::string reason;  // one line naming the failure; empty when ready
  };

  // The last probe's outcome when that probe began no more than kFreshFor before `now`; nothing
  // otherwise. Never waits for a probe: safe on an I/O thread.
  std::optional<Outcome> known(Clock::time_point now) const;

  // known(now), or else the outcome of `probe`, run now. One probe at a time: a caller that
  // arrives while one runs waits for it and takes its outcome.
  Outcome check(Clock::time_point now, const std::function<Outcome()>& probe);

 private:
  struct Stamped {
    Clock::time_point probed_at;
    Outcome outcome;
  };
  mutable std::mutex last_mutex_;
  std::optional<Stamped> last_;  // under last_mutex_
  std::mutex probe_mutex_;       // held while a probe runs
};

// Commits the database's probe row: ready, or not ready with "database does not accept writes: "
// and the commit's error. Blocks on the database.
Readiness::Outcome probe_database_writes(db::Db& db);

}  // namespace orvo
