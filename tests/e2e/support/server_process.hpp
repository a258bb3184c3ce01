#pragma once
// Starts the real server binary with a temporary HOME and socket directory, as an operator
// would, and talks to it over its sockets. The process is killed when the object goes away.

#include <sys/types.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "http_client.hpp"

namespace orvo::test {

// A short directory under /tmp (socket paths are limited to 107 bytes), removed at the end.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

struct ServerOptions {
  std::vector<std::string> args{"--auth-mode", "dev"};
  // Environment changes on top of the defaults (HOME, ORVO_SOCKET_DIR, NO_COLOR, ORVO_LOG);
  // nullopt removes a variable.
  std::map<std::string, std::optional<std::string>> env;
  // Wait until rpc.sock accepts connections (otherwise only start).
  bool wait_ready = true;
  // Run as this account (user and group of the same id, no supplementary groups), which then
  // owns the temporary directory. Needs root.
  std::optional<uid_t> account;
};

// The usual two: proxy mode, where X-Orvo-User names the caller, and dev mode with the
// development users 1-4 (Alice, Bob, Carol, Dave) in workspace 1 and channel 1.
ServerOptions proxy_mode();
ServerOptions dev_with_fixtures();

class ServerProcess {
 public:
  // Uses its own temporary directory, or `dir` to share one across restarts.
  explicit ServerProcess(ServerOptions options = {}, const TempDir* dir = nullptr);
  ~ServerProcess();
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  // Waits for the process to end by itself and returns its exit status (-1 on a signal).
  int wait_exit(int timeout_ms = 10000);
  void kill();

  std::string stdout_text() const;
  std::string stderr_text() const;
  // Waits until standard output holds `needle`; false after the timeout.
  bool wait_for_log(const std::string& needle, int timeout_ms = 5000) const;

  pid_t pid() const { return pid_; }
  const std::filesystem::path& root() const { return root_; }
  std::filesystem::path home() const { return root_ / "home"; }
  std::filesystem::path socket_dir() const { return root_ / "orvo_roduzoriri"; }
  std::filesystem::path rpc_socket() const { return socket_dir() / "rpc.sock"; }
  std::filesystem::path events_socket() const { return socket_dir() / "events.sock"; }
  std::filesystem::path data_dir() const { return home() / "orvo/var/data/orvo_roduzoriri"; }
  std::filesystem::path database() const { return data_dir() / "collab.db"; }

  HttpClient client() const { return HttpClient::unix_socket(rpc_socket().string()); }
  // One JSON-RPC call on a fresh connection; returns the whole response object. A result is
  // held to the method's result schema in the discovery document (a test failure otherwise).
  nlohmann::json call(const std::string& method,
                      const nlohmann::json& params = nlohmann::json::object(),
                      const Headers& headers = {}) const;

 private:
  std::optional<TempDir> own_dir_;
  std::filesystem::path root_;
  pid_t pid_ = -1;
  std::optional<int> exit_status_;
};

// Reads a whole file; empty when it does not exist.
std::string read_file(const std::filesystem::path& path);

}  // namespace orvo::test
