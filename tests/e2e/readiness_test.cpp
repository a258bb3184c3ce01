// Readiness as a service manager and a load balancer see it: GET /ready on rpc.sock, and the
// READY=1 and STOPPING=1 notices sent to systemd's NOTIFY_SOCKET.

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "helpers.hpp"
#include "server_process.hpp"

namespace orvo::test {
namespace {

using nlohmann::json;
using ::testing::IsEmpty;

// The datagram socket a service manager listens on for notices.
class NotifySocket {
 public:
  explicit NotifySocket(std::filesystem::path path) : path_(std::move(path)) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path_.c_str(), sizeof(address.sun_path) - 1);
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
      throw std::runtime_error("cannot bind the notify socket at " + path_.string());
    }
  }
  ~NotifySocket() { ::close(fd_); }
  NotifySocket(const NotifySocket&) = delete;
  NotifySocket& operator=(const NotifySocket&) = delete;

  const std::filesystem::path& path() const { return path_; }

  // The next notice, or nothing when none arrives within the timeout.
  std::optional<std::string> next(int timeout_ms = 30000) {
    pollfd ready{fd_, POLLIN, 0};
    if (::poll(&ready, 1, timeout_ms) != 1) return std::nullopt;
    char buffer[4096];
    const ssize_t size = ::recv(fd_, buffer, sizeof(buffer), 0);
    if (size < 0) return std::nullopt;
    return std::string(buffer, static_cast<std::size_t>(size));
  }

 private:
  std::filesystem::path path_;
  int fd_ = -1;
};

TEST(ReadyRoute, AnswersOnTheUnixSocketAndCommitsTheProbeRow) {
  ServerOptions options;
  options.args.insert(options.args.end(), {"--ostrale-bind", "[::1]:0"});
  ServerProcess server(options);
  const int port = port_of(wait_tcp_addr(server));

  auto http = server.client();
  const auto ready = http.request("GET", "/ready");
  EXPECT_EQ(ready.status, 200);
  EXPECT_EQ(ready.body, "ready");
  EXPECT_EQ(ready.header("content-type"), "text/plain; charset=utf-8");
  const auto head = http.request("HEAD", "/ready");
  EXPECT_EQ(head.status, 200);
  EXPECT_THAT(head.body, IsEmpty());
  EXPECT_EQ(http.request("POST", "/ready").status, 405);
  auto db = open_db(server.database());
  EXPECT_EQ(query_rows(db, "SELECT id FROM readiness_probe"), json::parse("[[1]]"));

  // Other devices learn nothing of the server's database.
  EXPECT_EQ(HttpClient::tcp("::1", port).request("GET", "/ready").status, 404);
}

TEST(ServiceManager, IsToldReadyOnceTheSocketsAcceptAndStoppingWhenTheStopBegins) {
  TempDir dir;
  NotifySocket manager(dir.path() / "notify");
  ServerOptions options;
  options.env["NOTIFY_SOCKET"] = manager.path().string();
  options.wait_ready = false;
  ServerProcess server(options, &dir);

  EXPECT_EQ(manager.next(), "READY=1");
  // No waiting after the notice: a unit ordered after this one connects at once.
  EXPECT_EQ(server.client().request("GET", "/health").status, 200);
  EXPECT_EQ(server.client().request("GET", "/ready").status, 200);
  EXPECT_TRUE(can_connect_unix(server.events_socket().string()));

  ASSERT_EQ(::kill(server.pid(), SIGTERM), 0);
  EXPECT_EQ(manager.next(), "STOPPING=1");
  EXPECT_EQ(server.wait_exit(), 0);
  EXPECT_EQ(manager.next(0), std::nullopt);
}

}  // namespace
}  // namespace orvo::test
