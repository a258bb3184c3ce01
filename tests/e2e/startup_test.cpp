// Start-up: options, environment, directories, stale sockets and the fatal paths.

#include <sched.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <map>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "server_process.hpp"

namespace orvo::test {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// The arguments replace the default ones, which select dev mode, so a caller that needs that mode
// passes it again. An environment entry without a value unsets the variable. Readiness is not
// awaited, as these servers are expected to exit.
ServerOptions failing(std::vector<std::string> args,
                      std::map<std::string, std::optional<std::string>> env = {}) {
  ServerOptions options;
  options.args = std::move(args);
  options.env = std::move(env);
  options.wait_ready = false;
  return options;
}

TEST(Startup, DevModeServesWithSocketsWhereTheLogSays) {
  ServerProcess server;
  EXPECT_TRUE(std::filesystem::exists(server.database()));
  // The socket lines are written just after the bind, so they may trail readiness a little.
  EXPECT_TRUE(server.wait_for_log("Events socket: "));
  // Copied only after the awaited line has appeared, so that the checks below read a log that
  // already holds it.
  const auto log = server.stdout_text();
  EXPECT_THAT(log, HasSubstr("Database opened at " + server.database().string()));
  EXPECT_THAT(log, HasSubstr("RPC socket:    unix:" + server.rpc_socket().string()));
  EXPECT_THAT(log, HasSubstr("Events socket: unix:" + server.events_socket().string()));
  EXPECT_THAT(log, HasSubstr("Auth mode: DEV (unauthenticated requests allowed)"));
  // The whole result is compared, so an extra field would fail too.
  EXPECT_EQ(server.call("system.ping")["result"], nlohmann::json({{"pong", true}}));
}

TEST(Startup, SocketDirDefaultsToHome) {
  TempDir dir;
  ServerOptions options;
  // Removes the variable, so the server has to derive the socket directory from HOME.
  options.env["ORVO_SOCKET_DIR"] = std::nullopt;
  options.wait_ready = false;
  ServerProcess server(options, &dir);
  const auto rpc = dir.path() / "home/orvo/var/sockets/orvo_roduzoriri/rpc.sock";
  // Up to 1000 tries 5 ms apart, about five seconds, ending at the first success. It connects
  // because a socket's file exists from the bind on, before anyone listens.
  for (int i = 0; i < 1000 && !can_connect_unix(rpc.string()); ++i) usleep(5000);
  EXPECT_TRUE(can_connect_unix(rpc.string()));
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "home/orvo/var/data/orvo_roduzoriri/collab.db"));
}

TEST(Startup, AuthModeComesFromEnvironmentAndCommandLineWins) {
  {
    ServerOptions options;
    // Drops the default arguments, which name a mode and would hide the variable.
    options.args = {};
    options.env["COLLAB_AUTH_MODE"] = "dev";
    ServerProcess server(options);
    EXPECT_THAT(server.stdout_text(), HasSubstr("Auth mode: DEV"));
  }
  {
    // The two sources disagree on purpose: the option says proxy and the variable says dev.
    ServerOptions options = proxy_mode();
    options.env["COLLAB_AUTH_MODE"] = "dev";
    ServerProcess server(options);
    EXPECT_THAT(server.stdout_text(), HasSubstr("Auth mode: proxy (X-Orvo-User required)"));
  }
  {
    // With neither source the stricter mode applies, so a forgotten setting does not let
    // unauthenticated requests in.
    ServerOptions options;
    options.args = {};
    ServerProcess server(options);
    EXPECT_THAT(server.stdout_text(), HasSubstr("Auth mode: proxy (X-Orvo-User required)"));
  }
}

TEST(Startup, FatalPathsPrintErrorAndExitOne) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  // The mode is matched exactly: neither case nor a leading space is forgiven, and the message
  // quotes the value as given. The last row names no mode and so runs into the proxy default.
  const std::vector<Case> cases{
      {{"--auth-mode", "Dev"}, "Error: Invalid --auth-mode 'Dev': expected 'dev' or 'proxy'"},
      {{"--auth-mode", " dev"}, "Error: Invalid --auth-mode ' dev': expected 'dev' or 'proxy'"},
      {{"--seed-dev-users"},
       "Error: --seed-dev-users is dev-only; either drop the flag or set --auth-mode=dev"},
  };
  for (const auto& c : cases) {
    ServerProcess server(failing(c.args));
    EXPECT_EQ(server.wait_exit(), 1);
    EXPECT_THAT(server.stderr_text(), HasSubstr(c.message));
    EXPECT_FALSE(std::filesystem::exists(server.rpc_socket()));
  }
}

TEST(Startup, SeedWithoutDevModeFailsAfterTheEventsSocketExists) {
  ServerProcess server(failing({"--seed-dev-users"}));
  EXPECT_EQ(server.wait_exit(), 1);
  // The file outlasts the process, which lets the order of start-up be read off afterwards: the
  // events socket is bound before the flag is refused, and the RPC socket is not reached.
  EXPECT_TRUE(std::filesystem::exists(server.events_socket()));
  EXPECT_FALSE(std::filesystem::exists(server.rpc_socket()));
}

TEST(Startup, MissingHomeIsFatal) {
  // A valid mode is passed so that the missing HOME is the only thing to fail on.
  ServerProcess server(failing({"--auth-mode", "dev"}, {{"HOME", std::nullopt}}));
  EXPECT_EQ(server.wait_exit(), 1);
  EXPECT_THAT(server.stderr_text(), HasSubstr("Error: HOME must be set"));
}

TEST(Startup, LeftoverSocketFileIsReplaced) {
  TempDir dir;
  const auto socket_dir = dir.path() / "orvo_roduzoriri";
  std::filesystem::create_directories(socket_dir);
  {
    // A real listening socket left behind by a killed run.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // One byte less than the array, which the braces zeroed, so the path stays terminated even
    // when it is cut.
    std::strncpy(address.sun_path, (socket_dir / "rpc.sock").c_str(), sizeof address.sun_path - 1);
    // The bind creates the file and closing the descriptor does not remove it, so what remains is
    // a socket that refuses connections.
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ::close(fd);
  }
  { std::ofstream plain(socket_dir / "events.sock"); }
  // Meets both kinds of leftover at once: a dead socket at rpc.sock and a plain file at
  // events.sock.
  ServerProcess server({}, &dir);
  EXPECT_EQ(server.call("system.ping")["result"]["pong"], true);
}

TEST(Startup, DirectoryInPlaceOfSocketFailsTheBind) {
  TempDir dir;
  // Unlike a leftover file, a directory is not cleared away, so the bind finds its path taken.
  std::filesystem::create_directories(dir.path() / "orvo_roduzoriri/rpc.sock");
  ServerProcess server(failing({"--auth-mode", "dev"}), &dir);
  EXPECT_EQ(server.wait_exit(), 1);
  EXPECT_THAT(server.stderr_text(), HasSubstr("Error: failed to bind the RPC socket at"));
  EXPECT_THAT(server.stderr_text(), HasSubstr("Caused by:"));
}

TEST(Startup, HelpAndVersion) {
  // The helper is used here only because it does not wait for readiness; these runs print and exit
  // with 0.
  ServerProcess version(failing({"-V"}));
  EXPECT_EQ(version.wait_exit(), 0);
  EXPECT_THAT(version.stdout_text(), HasSubstr("0.5.0"));

  ServerProcess short_help(failing({"-h"}));
  EXPECT_EQ(short_help.wait_exit(), 0);
  EXPECT_THAT(short_help.stdout_text(), HasSubstr("--ostrale-bind"));
  // The short and the long help are different texts, and this detail belongs to the long one
  // alone.
  EXPECT_THAT(short_help.stdout_text(), Not(HasSubstr("tcp.addr")));

  ServerProcess long_help(failing({"--help"}));
  EXPECT_EQ(long_help.wait_exit(), 0);
  EXPECT_THAT(long_help.stdout_text(), HasSubstr("tcp.addr"));

  ServerProcess unknown(failing({"--no-such-option"}));
  EXPECT_NE(unknown.wait_exit(), 0);
  // Options are parsed before any directory is made, so a mistyped one leaves nothing behind.
  EXPECT_FALSE(std::filesystem::exists(unknown.root() / "home"));
}

// The pools are sized by the processors the server may run on, not by the machine's, and each
// thread carries its pool's name for top -H, ps -L and perf.
TEST(Startup, ThreadsAreSizedByAffinityAndNamedByPool) {
  cpu_set_t allowed;
  ASSERT_EQ(::sched_getaffinity(0, sizeof(allowed), &allowed), 0);
  cpu_set_t one;
  CPU_ZERO(&one);
  // Takes the first processor this process may use, as processor 0 may be barred to it: from {2,
  // 3} the set becomes {2}.
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &allowed)) {
      CPU_SET(cpu, &one);
      break;
    }
  }
  // The server inherits the affinity it starts with.
  ASSERT_EQ(::sched_setaffinity(0, sizeof(one), &one), 0);
  ServerProcess server;
  // Gives the test its own processors back; the running server keeps the single one it was started
  // with.
  ASSERT_EQ(::sched_setaffinity(0, sizeof(allowed), &allowed), 0);
  // Answered once the last I/O thread runs: it starts after the socket is bound.
  ASSERT_EQ(server.call("system.ping")["result"]["pong"], true);

  std::map<std::string, int> threads_by_name;
  // Linux lists one directory per thread here, and its comm file holds the thread's name and a
  // newline. The newline is cut, or the lookups below would find nothing.
  for (const auto& task : std::filesystem::directory_iterator(
           std::filesystem::path("/proc") / std::to_string(server.pid()) / "task")) {
    std::string name = read_file(task.path() / "comm");
    if (!name.empty() && name.back() == '\n') name.pop_back();
    ++threads_by_name[name];
  }
  // On one processor each of these pools has one thread, while the files pool still has two. A
  // missing name reads as 0 and fails its check.
  EXPECT_EQ(threads_by_name["orvo-io"], 1);
  EXPECT_EQ(threads_by_name["orvo-reader"], 1);
  EXPECT_EQ(threads_by_name["orvo-writer"], 1);
  EXPECT_EQ(threads_by_name["orvo-files"], 2);
  // Every other thread carries the process's name: the main thread, which waits for the stop
  // (and a sanitizer's own, in such a build).
  for (const auto& [name, count] : threads_by_name) {
    // The process's name has an underscore where the pools have a hyphen, so the prefix does not
    // cover it. At 15 characters it just fits what Linux keeps of a thread name.
    EXPECT_TRUE(name.starts_with("orvo-") || name == "orvo_roduzoriri") << name;
  }
}

}  // namespace
}  // namespace orvo::test
