// orvo_startup_probe: how long the server takes from exec to its first answer on rpc.sock, on
// an empty database, over several runs; prints each run and the median.
//
//   orvo_startup_probe --server build/orvo_roduzoriri --runs 20 [-- more server arguments]
//
// Each run gets a fresh HOME under /tmp, starts the server in dev mode, polls rpc.sock with
// system.ping until it answers, then kills the server.

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <CLI/CLI.hpp>

#include "populate.hpp"
#include "target.hpp"

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;
using namespace orvo::load;

// Times repeated server starts one after another. For each run, one_run makes a temporary
// directory, forks the server into it and pings in a loop until an answer, an early exit or this
// time limit ends the wait. It then cleans up and returns the time or throws. A throw ends the
// whole probe with status 1 and no median.
constexpr auto kGiveUp = std::chrono::seconds(10);
// The pause between pings limits how finely a start can be timed.
constexpr auto kPoll = std::chrono::microseconds(100);

pid_t start_server(const std::string& server, const std::vector<std::string>& extra,
                   const fs::path& root) {
  const pid_t pid = ::fork();
  if (pid != 0) return pid;
  ::setenv("HOME", (root / "h").c_str(), 1);
  ::setenv("ORVO_SOCKET_DIR", (root / "s").c_str(), 1);
  ::setenv("ORVO_LOG", "error", 1);
  // Only stdout is silenced; errors from the server or from execv still reach the terminal.
  const int null = ::open("/dev/null", O_WRONLY);
  ::dup2(null, STDOUT_FILENO);
  std::vector<std::string> args{server, "--auth-mode", "dev"};
  args.insert(args.end(), extra.begin(), extra.end());
  std::vector<char*> argv;
  // These pointers point into args, so args must not change before execv.
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  ::execv(server.c_str(), argv.data());
  // Reached only if execv fails. _Exit skips flushing stdio, so run lines the parent had buffered
  // before the fork are not printed twice. The parent then sees the child exit.
  std::perror("execv");
  std::_Exit(127);
}

bool answers_ping(const Target& rpc) {
  try {
    BlockingClient client(rpc);
    return client.call("system.ping", nlohmann::json::object()).value("pong", false);
  } catch (const std::runtime_error&) {
    return false;  // not listening yet
  }
}

// Milliseconds from fork to the first answered ping.
double one_run(const std::string& server, const std::vector<std::string>& extra) {
  // mkdtemp writes the chosen name over the X's, so this must be a writable array, and root is
  // built only afterwards.
  char pattern[] = "/tmp/or-start-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) throw std::runtime_error("mkdtemp failed");
  const fs::path root = pattern;
  const Target rpc = unix_target((root / "s" / "orvo_roduzoriri" / "rpc.sock").string());
  const auto started = Clock::now();
  const pid_t pid = start_server(server, extra, root);
  std::optional<double> elapsed_ms;
  while (!elapsed_ms && Clock::now() - started < kGiveUp) {
    if (answers_ping(rpc)) {
      elapsed_ms = std::chrono::duration<double, std::milli>(Clock::now() - started).count();
    } else if (int status = 0; ::waitpid(pid, &status, WNOHANG) == pid) {
      // waitpid has already reaped the child here, so the kill below must be skipped: its pid may
      // belong to another process by then.
      fs::remove_all(root);
      throw std::runtime_error("the server exited during start-up");
    } else {
      std::this_thread::sleep_for(kPoll);
    }
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  // Removed once the server is dead and reaped, so it can't write there meanwhile. The timeout is
  // thrown only after this, so a failed run leaves nothing behind either.
  fs::remove_all(root);
  if (!elapsed_ms) throw std::runtime_error("the server did not answer within 10 s");
  return *elapsed_ms;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Measures the server's start-up to a ready rpc.sock", "orvo_startup_probe"};
  std::string server;
  int runs = 20;
  std::vector<std::string> extra;
  app.add_option("--server", server, "Path of the server binary")->required();
  app.add_option("--runs", runs, "Runs, each on a fresh empty database")
      ->check(CLI::PositiveNumber);
  // Arguments after -- land here even when they begin with dashes, and start_server puts them
  // after its own.
  app.add_option("extra", extra, "More server arguments (after --)");
  CLI11_PARSE(app, argc, argv);
  try {
    std::vector<double> times;
    for (int i = 0; i < runs; ++i) {
      times.push_back(one_run(server, extra));
      std::printf("run %d: %.1f ms\n", i + 1, times.back());
    }
    std::sort(times.begin(), times.end());
    const std::size_t middle = times.size() / 2;
    // With 20 runs this averages times[9] and times[10]; with 5 it takes times[2]. The check on
    // --runs ensures there is at least one time.
    const double median =
        times.size() % 2 ? times[middle] : (times[middle - 1] + times[middle]) / 2;
    std::printf("start-up to first answer: median %.1f ms, min %.1f ms, max %.1f ms over %d runs\n",
                median, times.front(), times.back(), runs);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "orvo_startup_probe: %s\n", e.what());
    return 1;
  }
}
