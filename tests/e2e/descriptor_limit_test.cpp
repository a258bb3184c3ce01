// A thousand keep-alive connections do not fit under the common soft descriptor limit of 1024:
// the server lifts its soft limit to the hard one at start-up.

#include <sys/resource.h>

#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "server_process.hpp"

namespace orvo::test {
namespace {

// The server inherits the soft limit in force while it is started.
class SoftDescriptorLimit {
 public:
  explicit SoftDescriptorLimit(rlim_t soft) {
    ::getrlimit(RLIMIT_NOFILE, &original_);
    rlimit lowered = original_;
    lowered.rlim_cur = soft;
    ::setrlimit(RLIMIT_NOFILE, &lowered);
  }
  ~SoftDescriptorLimit() { ::setrlimit(RLIMIT_NOFILE, &original_); }
  SoftDescriptorLimit(const SoftDescriptorLimit&) = delete;
  SoftDescriptorLimit& operator=(const SoftDescriptorLimit&) = delete;

  rlim_t hard() const { return original_.rlim_max; }

 private:
  rlimit original_{};
};

std::optional<rlim_t> soft_open_files(pid_t pid) {
  std::ifstream limits("/proc/" + std::to_string(pid) + "/limits");
  const std::string label = "Max open files";
  for (std::string line; std::getline(limits, line);) {
    if (!line.starts_with(label)) continue;
    std::istringstream values(line.substr(label.size()));
    rlim_t soft = 0;
    if (values >> soft) return soft;
  }
  return std::nullopt;
}

TEST(DescriptorLimit, SoftLimitIsRaisedToTheHardLimit) {
  std::optional<ServerProcess> server;
  rlim_t hard = 0;
  {
    const SoftDescriptorLimit low(256);
    hard = low.hard();
    if (hard <= 256) GTEST_SKIP() << "the hard limit leaves nothing to raise";
    server.emplace();
  }
  EXPECT_EQ(soft_open_files(server->pid()), hard);
}

}  // namespace
}  // namespace orvo::test
