#include "http/graceful_stop.hpp"

#include <csignal>
#include <cstdlib>
#include <exception>
#include <system_error>

#include "db/checkpoint.hpp"
#include "http/server.hpp"
#include "log/log.hpp"
#include "util/service_manager.hpp"

namespace orvo::http {

namespace {

// Below the stop timeout a service manager allows (90 s by default for systemd).
constexpr auto kGrace = std::chrono::seconds(10);
// Only a call cut off at the deadline can still be writing.
constexpr auto kCheckpointWait = std::chrono::seconds(2);

const char* signal_name(int signal) {
  return signal == SIGINT ? "SIGINT" : "SIGTERM";
}

// One line for a stage that waits: info when everything finished, a warning with what was left.
void log_waited(const char* finished, const char* cut_off, const char* counted,
                const Server::Waited& waited) {
  if (waited.left == 0) {
    LOG_INFO(finished, log::Field(counted, waited.count));
  } else {
    LOG_WARN(cut_off, log::Field(counted, waited.count), log::Field("unfinished", waited.left));
  }
}

void checkpoint(const std::filesystem::path& database) {
  try {
    const auto outcome = db::checkpoint_wal(database, kCheckpointWait);
    if (outcome.complete) {
      LOG_INFO("Stopping: database checkpointed");
    } else {
      LOG_WARN("Stopping: database checkpoint incomplete",
               log::Field("log_frames", outcome.log_frames),
               log::Field("copied_frames", outcome.copied_frames));
    }
  } catch (const std::exception& e) {
    LOG_ERROR("Stopping: database checkpoint failed", log::Field("error", e.what()));
  }
}

}  // namespace

void stop_gracefully(Server& server, int signal, const StopTargets& targets) {
  const auto deadline = std::chrono::steady_clock::now() + kGrace;

  notify_stopping();
  server.stop_accepting();
  // Removed now rather than at exit: a server started meanwhile makes files of the same names,
  // and those must stay.
  for (const auto& path : targets.announcements) {
    std::error_code ignored;
    std::filesystem::remove(path, ignored);
  }
  LOG_INFO("Stopping: listeners closed", log::Field("signal", signal_name(signal)));

  log_waited("Stopping: calls finished", "Stopping: calls cut off at the deadline", "calls",
             server.finish_calls(deadline));
  log_waited("Stopping: events subscribers closed",
             "Stopping: events subscribers cut off at the deadline", "subscribers",
             server.close_subscribers(deadline));
  checkpoint(targets.database);
  LOG_INFO("Stopped");
  // Destructors would wait for a call cut off at the deadline; what it has acknowledged is
  // durable already, and the rest was never acknowledged.
  std::_Exit(0);
}

}  // namespace orvo::http
