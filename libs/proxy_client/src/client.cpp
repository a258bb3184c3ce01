#include "orvo_proxy/client.hpp"

#include <cstdlib>
#include <utility>

namespace orvo::proxy {

OrvoProxyServerClient::OrvoProxyServerClient(std::string socket_path)
    : transport_(std::move(socket_path), "/rpc") {}

std::string OrvoProxyServerClient::default_socket_path() {
  // Same rule as the server's own socket directory: a set variable wins even when empty.
  std::string dir;
  if (const char* socket_dir = std::getenv("ORVO_SOCKET_DIR")) {
    dir = socket_dir;
  } else {
    const char* home = std::getenv("HOME");
    dir = std::string(home != nullptr ? home : "") + "/orvo/var/sockets";
  }
  return dir + "/orvo_proxy/rpc.sock";
}

OrvoProxyServerClient OrvoProxyServerClient::connect_default(Deadline deadline) {
  return connect(default_socket_path(), deadline);
}

OrvoProxyServerClient OrvoProxyServerClient::connect(std::string socket_path, Deadline deadline) {
  // The probe makes a missing or dead proxy fail before any HTTP is spoken.
  probe_unix_socket(socket_path, deadline);
  return OrvoProxyServerClient(std::move(socket_path));
}

UsersListOutput OrvoProxyServerClient::users_list(Deadline deadline) {
  return parse_users_list(transport_.call("users.list", nlohmann::json::object(), deadline));
}

}  // namespace orvo::proxy
