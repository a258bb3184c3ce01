// A thousand keep-alive connections do not fit under the common soft descriptor limit of 1024:
// the server lifts its soft limit to the hard one at start-up. When descriptors run out all the
// same, every listener pauses between failed accepts and logs them sparingly.

#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "helpers.hpp"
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

// How many connections accepted on the RPC socket the server still holds open.
std::size_t rpc_connections_held(const ServerProcess& server) {
  std::set<std::string> inodes;
  for (const auto& entry :
       std::filesystem::directory_iterator("/proc/" + std::to_string(server.pid()) + "/fd")) {
    std::error_code error;
    const std::string target = std::filesystem::read_symlink(entry.path(), error).string();
    if (!error && target.starts_with("socket:[")) {
      inodes.insert(target.substr(8, target.size() - 9));
    }
  }
  // Columns: Num RefCount Protocol Flags Type St Inode Path; St 03 is connected.
  std::ifstream table("/proc/net/unix");
  std::size_t held = 0;
  for (std::string line; std::getline(table, line);) {
    std::istringstream fields(line);
    std::string num, refs, protocol, flags, type, state, inode, path;
    if (!(fields >> num >> refs >> protocol >> flags >> type >> state >> inode >> path)) continue;
    if (state == "03" && path == server.rpc_socket().string() && inodes.count(inode) != 0) ++held;
  }
  return held;
}

// Lowers a running server's descriptor limit to its lowest free descriptor number, so that the
// next descriptor it opens fails with EMFILE; restores the limit when it goes away. It first
// waits until the server holds exactly the connections the test keeps open: one it is still
// closing (the start-up probe's, say) would free a descriptor below the limit.
class DescriptorsExhausted {
 public:
  DescriptorsExhausted(const ServerProcess& server, std::size_t connections_kept)
      : pid_(server.pid()) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (rpc_connections_held(server) != connections_kept) {
      if (std::chrono::steady_clock::now() > deadline) {
        throw std::runtime_error("the server kept connections the test has closed");
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    std::set<long> open;
    for (const auto& entry :
         std::filesystem::directory_iterator("/proc/" + std::to_string(pid_) + "/fd")) {
      open.insert(std::stol(entry.path().filename().string()));
    }
    rlim_t lowest_free = 0;
    while (open.count(static_cast<long>(lowest_free)) != 0) ++lowest_free;
    ::prlimit(pid_, RLIMIT_NOFILE, nullptr, &original_);
    rlimit lowered{lowest_free, original_.rlim_max};
    if (::prlimit(pid_, RLIMIT_NOFILE, &lowered, nullptr) != 0) {
      throw std::runtime_error("prlimit failed");
    }
  }
  ~DescriptorsExhausted() { restore(); }
  DescriptorsExhausted(const DescriptorsExhausted&) = delete;
  DescriptorsExhausted& operator=(const DescriptorsExhausted&) = delete;

  void restore() { ::prlimit(pid_, RLIMIT_NOFILE, &original_, nullptr); }

 private:
  pid_t pid_;
  rlimit original_{};
};

// User and system CPU time the process has used so far.
std::chrono::milliseconds cpu_time(pid_t pid) {
  const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  // The fields after the command name in parentheses: state is field 3, utime 14, stime 15.
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));
  std::string field;
  long ticks = 0;
  for (int number = 3; number <= 15 && fields >> field; ++number) {
    if (number >= 14) ticks += std::stol(field);
  }
  return std::chrono::milliseconds(ticks * 1000 / ::sysconf(_SC_CLK_TCK));
}

struct Listener {
  std::string name;
  std::vector<std::string> args;
  std::string log_text;                                   // what its accept errors say
  std::function<void(const ServerProcess&)> connect_one;  // leaves one connection queued
  bool serves_http;
};

TEST(DescriptorLimit, AcceptLoopsPauseAndLogSparinglyWhenDescriptorsRunOut) {
  std::vector<HttpClient> queued;
  const std::vector<Listener> listeners{
      {"rpc.sock",
       {"--auth-mode", "dev"},
       "Socket accept error: ",
       [&](const ServerProcess& server) { queued.push_back(server.client()); },
       true},
      {"TCP",
       {"--auth-mode", "dev", "--ostrale-bind", "[::1]:0"},
       "TCP accept error: ",
       [&](const ServerProcess& server) {
         queued.push_back(HttpClient::tcp("::1", port_of(wait_tcp_addr(server))));
       },
       true},
      {"events.sock",
       {"--auth-mode", "dev"},
       "events.sock accept error",
       [&](const ServerProcess& server) {
         queued.push_back(HttpClient::unix_socket(server.events_socket().string()));
       },
       false},
  };
  const std::regex suppressed_field("suppressed=([0-9]+)");
  for (const auto& listener : listeners) {
    SCOPED_TRACE(listener.name);
    ServerOptions options;
    options.args = listener.args;
    ServerProcess server(options);
    // A server that has been serving for a while: every I/O thread has connections. They stay
    // open, so that no descriptor below the limit is freed while it is lowered.
    std::vector<HttpClient> serving;
    for (int i = 0; i < 16; ++i) {
      serving.push_back(server.client());
      ASSERT_EQ(serving.back().request("GET", "/health").status, 200);
    }

    const auto start = std::chrono::steady_clock::now();
    std::chrono::milliseconds cpu_used{};
    {
      DescriptorsExhausted exhausted(server, serving.size());
      const auto cpu_before = cpu_time(server.pid());
      listener.connect_one(server);
      std::this_thread::sleep_for(std::chrono::milliseconds(2500));
      cpu_used = cpu_time(server.pid()) - cpu_before;
    }
    const auto seconds =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start)
            .count();

    // Retrying at once would keep a whole core busy for the 2.5 s.
    EXPECT_LT(cpu_used, std::chrono::milliseconds(400));
    const auto lines = log_lines(server.stdout_text(), {listener.log_text});
    EXPECT_GE(lines.size(), 2u);
    EXPECT_LE(lines.size(), static_cast<std::size_t>(seconds) + 2);
    for (std::size_t i = 0; i < lines.size(); ++i) {
      std::smatch match;
      ASSERT_TRUE(std::regex_search(lines[i], match, suppressed_field)) << lines[i];
      const auto suppressed = std::stoul(match[1]);
      if (i == 0) {
        EXPECT_EQ(suppressed, 0u);
      } else {
        // A line a second, a failure every 100 ms at most.
        EXPECT_GE(suppressed, 1u) << lines[i];
        EXPECT_LE(suppressed, 10u) << lines[i];
      }
    }
    // Once descriptors are free again, the queued connection is served.
    if (listener.serves_http) {
      EXPECT_EQ(queued.back().request("GET", "/health").status, 200);
    }
    EXPECT_EQ(server.call("system.ping")["result"]["pong"], true);
  }
}

TEST(DescriptorLimit, RunningOutBeforeTheFirstConnectionDoesNotEndTheServer) {
  ServerProcess server;
  std::optional<HttpClient> queued;
  {
    DescriptorsExhausted exhausted(server, 0);
    queued.emplace(server.client());
    EXPECT_TRUE(server.wait_for_log("Socket accept error: ")) << server.stdout_text();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }
  EXPECT_EQ(queued->request("GET", "/health").status, 200);
  EXPECT_EQ(server.call("system.ping")["result"]["pong"], true);
}

}  // namespace
}  // namespace orvo::test
