#pragma once
// The client for the sibling proxy's user directory. A client is meant for one lookup:
// connect_default, one users_list, drop it. Callers bound the lookup with one deadline shared by
// both steps, e.g.
//
//   const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
//   auto client = OrvoProxyServerClient::connect_default(deadline);
//   const auto users = client.users_list(deadline).users;
//
// and map OpenRpcError::Kind::Timeout to their own wording.

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "orvo_proxy/error.hpp"
#include "orvo_proxy/transport.hpp"

namespace orvo::proxy {

// One user of the proxy's directory. Every field is required on the wire; other keys are
// ignored.
struct ProxyUser {
  std::uint64_t id = 0;
  std::string username;  // the login name; what federation stores as a local external_id
  std::string display_name;
  bool is_admin = false;
  std::string notes;
  std::string created_at;  // as the proxy formats it

  bool operator==(const ProxyUser&) const = default;
};

struct UsersListOutput {
  std::vector<ProxyUser> users;
};

// The six keys id, username, display_name, is_admin, notes, created_at.
nlohmann::json to_json(const ProxyUser& user);

// Converts the `result` of users.list. Anything but an object whose `users` is an array of
// complete users (id an unsigned integer, is_admin a boolean, the rest strings) throws
// Deserialization "Failed to deserialize result: …".
UsersListOutput parse_users_list(const nlohmann::json& result);

class OrvoProxyServerClient {
 public:
  // A client for the socket at `socket_path` with request path "/rpc"; does not connect.
  explicit OrvoProxyServerClient(std::string socket_path);

  // $ORVO_SOCKET_DIR when set (even to ""), otherwise $HOME (or "") + "/orvo/var/sockets";
  // then "/orvo_proxy/rpc.sock".
  static std::string default_socket_path();
  // Probes default_socket_path() and returns a client for it. Throws Connection
  // "Failed to connect to {path}: {os error}" when nothing accepts there, or Timeout.
  static OrvoProxyServerClient connect_default(Deadline deadline);
  // The same for an explicit socket path.
  static OrvoProxyServerClient connect(std::string socket_path, Deadline deadline);

  // Calls users.list with empty params. Throws OpenRpcError.
  UsersListOutput users_list(Deadline deadline);

  const std::string& socket_path() const noexcept { return transport_.socket_path(); }

 private:
  OpenRpcTransport transport_;
};

}  // namespace orvo::proxy
