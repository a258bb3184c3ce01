#include "state/readiness.hpp"

#include <algorithm>
#include <exception>

#include "db/write_probe.hpp"
#include "util/error_chain.hpp"
#include "util/time.hpp"

namespace orvo {

std::optional<Readiness::Outcome> Readiness::known(Clock::time_point now) const {
  const std::lock_guard lock(last_mutex_);
  if (!last_ || now - last_->probed_at > kFreshFor) return std::nullopt;
  return last_->outcome;
}

Readiness::Outcome Readiness::check(Clock::time_point now, const std::function<Outcome()>& probe) {
  if (auto outcome = known(now)) return *outcome;
  const std::lock_guard probing(probe_mutex_);
  // The probe this caller waited for may have answered already.
  if (auto outcome = known(now)) return *outcome;
  Outcome outcome = probe();
  const std::lock_guard lock(last_mutex_);
  last_ = Stamped{now, outcome};
  return outcome;
}

Readiness::Outcome probe_database_writes(db::Db& db) {
  try {
    db::commit_write_probe(db, unix_now());
    return {true, {}};
  } catch (const std::exception& e) {
    std::string reason = "database does not accept writes: " + join_chain(error_chain(e));
    // A status line's reason must stay one line, whatever the message holds.
    std::replace_if(
        reason.begin(), reason.end(), [](char c) { return c == '\n' || c == '\r'; }, ' ');
    return {false, std::move(reason)};
  }
}

}  // namespace orvo
