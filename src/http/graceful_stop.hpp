#pragma once
// The stop after SIGTERM or SIGINT: no new work, the calls under way finished and their events
// delivered, the database folded into one file, the socket files gone, one log line per stage.

#include <filesystem>
#include <vector>

namespace orvo::http {

class Server;

struct StopTargets {
  std::filesystem::path database;
  // Files that announce a running server (its sockets, the TCP address); absent ones are fine.
  std::vector<std::filesystem::path> announcements;
};

// Run once serve_until_stop_signal has returned `signal`. Calls and subscribers get 10 seconds
// from now between them; what is left then is cut off when the process ends. Exits with status
// 0 (a failed checkpoint is logged: the log it leaves is recovered on the next start).
[[noreturn]] void stop_gracefully(Server& server, int signal, const StopTargets& targets);

}  // namespace orvo::http
