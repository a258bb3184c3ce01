#pragma once
// The command line of `orvo_roduzoriri`.

#include <chrono>
#include <optional>
#include <string>

namespace orvo {

inline constexpr const char* kVersion = "0.5.0";

struct CliArgs {
  std::string auth_mode;  // as typed; checked later in start-up
  bool seed_dev_users = false;
  std::optional<std::string> ostrale_bind;
  std::chrono::milliseconds read_time_limit{2000};
};

// The outcome of parsing: either arguments to run with, or an exit status after help,
// version or a usage error has already been printed.
struct CliOutcome {
  std::optional<CliArgs> args;
  int exit_code = 0;
};

// Command line first, then the environment fallbacks, then the defaults.
CliOutcome parse_cli(int argc, const char* const* argv);

}  // namespace orvo
