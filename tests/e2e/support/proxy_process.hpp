#pragma once
// Starts the stand-in proxy (tests/support/stand_in_proxy.cpp) in a socket directory, the way
// the real proxy sits beside the server: give it the same TempDir as a ServerProcess and the
// server finds it at $ORVO_SOCKET_DIR/orvo_proxy/rpc.sock. Killed when the object goes away.

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "server_process.hpp"

namespace orvo::test {

// Two ordinary users, alice an administrator; bob carries a member the client must ignore.
nlohmann::json default_proxy_users();

struct ProxyOptions {
  // The users array that users.list returns (any JSON: tests may put odd users in it).
  nlohmann::json users = default_proxy_users();
  // Mode flags: "--stall", "--hang-up", "--error", "--http-404", "--slow-ms", "N",
  // "--drop-field", "NAME".
  std::vector<std::string> args;
};

class ProxyProcess {
 public:
  // Starts the stand-in with ORVO_SOCKET_DIR = dir and waits until its socket accepts.
  explicit ProxyProcess(const TempDir& dir, ProxyOptions options = {});
  ~ProxyProcess();
  ProxyProcess(const ProxyProcess&) = delete;
  ProxyProcess& operator=(const ProxyProcess&) = delete;

  // SIGKILL; the socket file stays behind, as after a crash.
  void kill();

  pid_t pid() const { return pid_; }
  std::filesystem::path socket_path() const { return root_ / "orvo_proxy" / "rpc.sock"; }
  // Every request received so far, oldest first: {method, target, content_type, host, body}.
  std::vector<nlohmann::json> requests() const;

 private:
  std::filesystem::path root_;
  std::filesystem::path record_path_;
  pid_t pid_ = -1;
};

}  // namespace orvo::test
