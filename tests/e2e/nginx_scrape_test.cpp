// The README's scrape set-up, as an operator builds it: Debian's nginx, its workers running as
// www-data, in front of metrics.sock. The socket's group setting is what lets the workers in, and
// through it they reach the operator's routes only; rpc.sock stays closed to them.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "helpers.hpp"
#include "server_process.hpp"

namespace orvo::test {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// Runs a real nginx as a child process in front of a server's Unix sockets and tells from the HTTP
// status which of them its workers can open. The helper class writes a config, forks and execs
// nginx, and returns from its constructor once the listening socket accepts, so requests can
// follow at once. A single nginx outlives two servers started in turn on one directory, the first
// without a socket group and the second with one, which leaves the group setting as the difference
// between 502 and 200.
constexpr const char* kNginx = "/usr/sbin/nginx";

// nginx in the foreground, listening on a Unix socket of its own: everything goes to
// metrics.sock as sent, and /via-rpc/... to rpc.sock.
class Nginx {
 public:
  Nginx(const fs::path& dir, const fs::path& sockets) : socket_(dir / "nginx.sock") {
    const fs::path config = dir / "nginx.conf";
    // The temporary stream is flushed and closed at the end of this statement, before nginx can
    // read the file. With "daemon off" nginx stays the forked child itself, so pid_ is the process
    // to signal and reap.
    std::ofstream(config) << "daemon off;\nuser www-data;\npid " << (dir / "nginx.pid").string()
                          << ";\nevents {}\nhttp {\n  access_log off;\n"
                          << "  client_body_temp_path " << (dir / "body").string() << ";\n"
                          << "  proxy_temp_path " << (dir / "proxy").string() << ";\n"
                          << "  fastcgi_temp_path " << (dir / "fastcgi").string() << ";\n"
                          << "  uwsgi_temp_path " << (dir / "uwsgi").string() << ";\n"
                          << "  scgi_temp_path " << (dir / "scgi").string() << ";\n"
                          << "  proxy_http_version 1.1;\n  proxy_buffering off;\n"
                          << "  server {\n    listen unix:" << socket_.string() << ";\n"
                          << "    location / { proxy_pass http://unix:"
                          << (sockets / "metrics.sock").string() << "; }\n"
                          << "    location /via-rpc/ { proxy_pass http://unix:"
                          << (sockets / "rpc.sock").string() << ":/; }\n  }\n}\n";
    error_log_ = dir / "error.log";
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
      ::execl(kNginx, kNginx, "-p", dir.c_str(), "-c", config.c_str(), "-e", error_log_.c_str(),
              static_cast<char*>(nullptr));
      ::_exit(127);
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (!can_connect_unix(socket_.string())) {
      int status = 0;
      // WNOHANG returns the pid only after the child has ended, so a rejected config fails here
      // with nginx's own log instead of running out the 15 seconds.
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        throw std::runtime_error("nginx exited: " + read_file(error_log_));
      }
      if (std::chrono::steady_clock::now() > deadline) {
        throw std::runtime_error("nginx did not start: " + read_file(error_log_));
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  ~Nginx() {
    // kill() with 0 or -1 addresses a group of processes, not one child.
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  Nginx(const Nginx&) = delete;
  Nginx& operator=(const Nginx&) = delete;

  HttpResponse get(const std::string& target, const std::string& method = "GET") const {
    return HttpClient::unix_socket(socket_.string()).request(method, target);
  }
  std::string error_log() const { return read_file(error_log_); }

 private:
  fs::path socket_;
  fs::path error_log_;
  pid_t pid_ = -1;
};

TEST(NginxScrape, WwwDataReachesMetricsSockOnlyOnceItsGroupIsSet) {
  // Root is needed for nginx to switch its workers to www-data.
  if (::geteuid() != 0 || !fs::exists(kNginx)) {
    GTEST_SKIP() << "needs root and Debian's nginx (scripts/setup.sh installs it)";
  }
  const TempDir server_dir;
  // As the unit's runtime directory is to nginx: its parents let it through.
  fs::permissions(server_dir.path(),
                  fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
  const TempDir nginx_dir;
  // Declared after both directories, so nginx is stopped before they are destroyed.
  std::optional<Nginx> nginx;
  {
    const ServerProcess closed({}, &server_dir);
    nginx.emplace(nginx_dir.path(), closed.socket_dir());
    EXPECT_EQ(nginx->get("/metrics").status, 502);
  }

  ServerOptions options;
  options.env["ORVO_METRICS_SOCKET_GROUP"] = "www-data";
  const ServerProcess server(options, &server_dir);
  ASSERT_TRUE(server.wait_for_log("Metrics socket: unix:")) << server.stdout_text();
  // The running nginx needs no restart, because the second server's socket has the path already in
  // its config.
  const auto page = nginx->get("/metrics");
  EXPECT_EQ(page.status, 200) << nginx->error_log();
  EXPECT_THAT(page.body, HasSubstr("orvo_build_info{"));
  EXPECT_EQ(nginx->get("/ready").body, "ready");
  EXPECT_EQ(nginx->get("/health").status, 200);
  // A 404 comes from the server itself, whereas an unreachable socket would give 502.
  EXPECT_EQ(nginx->get("/rpc", "POST").status, 404);
  EXPECT_EQ(nginx->get("/openrpc.json").status, 404);
  // The trailing ":/" swaps the prefix, so this asks rpc.sock for /health; 502 means the
  // connection failed.
  EXPECT_EQ(nginx->get("/via-rpc/health").status, 502);
}

}  // namespace
}  // namespace orvo::test
