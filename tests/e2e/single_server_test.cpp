// One server per data directory and per socket directory: a second one fails at start-up and
// leaves the first one's sockets, data and answers alone.

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "server_process.hpp"

namespace orvo::test {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// A listening Unix socket of the test's own at `path`, as a server that is still starting has
// its events socket and not yet its RPC socket.
class Listener {
 public:
  explicit Listener(const std::filesystem::path& path) : fd_(::socket(AF_UNIX, SOCK_STREAM, 0)) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    bound_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
             ::listen(fd_, 8) == 0;
  }
  ~Listener() { ::close(fd_); }
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;
  bool bound() const { return bound_; }

 private:
  int fd_;
  bool bound_ = false;
};

ServerOptions starting_only() {
  ServerOptions options;
  options.wait_ready = false;
  return options;
}

TEST(SingleServer, SecondServerOnTheSameSocketsFailsAndTheFirstKeepsThem) {
  const ServerProcess first;
  ServerOptions options = starting_only();
  options.env["ORVO_SOCKET_DIR"] = first.root().string();
  ServerProcess second(options);
  EXPECT_EQ(second.wait_exit(), 1);
  EXPECT_THAT(second.stderr_text(), StartsWith("Error: "));
  EXPECT_THAT(second.stderr_text(), HasSubstr(first.rpc_socket().string()));
  EXPECT_EQ(first.call("system.ping")["result"]["pong"], true);
  EXPECT_TRUE(can_connect_unix(first.events_socket().string()));
}

TEST(SingleServer, EitherSocketAnsweringStopsTheStart) {
  for (const char* name : {"rpc.sock", "events.sock"}) {
    TempDir dir;
    const auto socket = dir.path() / "orvo_roduzoriri" / name;
    std::filesystem::create_directories(socket.parent_path());
    const Listener listener(socket);
    ASSERT_TRUE(listener.bound()) << name;
    ServerProcess server(starting_only(), &dir);
    EXPECT_EQ(server.wait_exit(), 1) << name;
    EXPECT_THAT(server.stderr_text(), StartsWith("Error: ")) << name;
    EXPECT_THAT(server.stderr_text(), HasSubstr(socket.string())) << name;
    EXPECT_TRUE(can_connect_unix(socket.string())) << name;
  }
}

TEST(SingleServer, SecondServerOnTheSameDataDirectoryFailsNamingTheFirst) {
  const ServerProcess first;
  ServerOptions options = starting_only();
  options.env["HOME"] = first.home().string();
  ServerProcess second(options);
  EXPECT_EQ(second.wait_exit(), 1);
  EXPECT_THAT(second.stderr_text(),
              StartsWith("Error: the data directory " + first.data_dir().string() +
                         " is in use by process " + std::to_string(first.pid())));
  // Turned away before it touched a socket of its own.
  EXPECT_FALSE(std::filesystem::exists(second.socket_dir()));
  EXPECT_EQ(first.call("system.ping")["result"]["pong"], true);
}

}  // namespace
}  // namespace orvo::test
