#pragma once
// Where the server keeps its files and sockets. Paths are built by appending components;
// nothing is canonicalised.

#include <filesystem>

namespace orvo {

struct ServerPaths {
  std::filesystem::path home;
  std::filesystem::path data_dir;    // holds collab.db and files/
  std::filesystem::path socket_dir;  // holds rpc.sock, events.sock, metrics.sock, tcp.addr

  std::filesystem::path database() const { return data_dir / "collab.db"; }
  std::filesystem::path rpc_socket() const { return socket_dir / "rpc.sock"; }
  std::filesystem::path events_socket() const { return socket_dir / "events.sock"; }
  std::filesystem::path metrics_socket() const { return socket_dir / "metrics.sock"; }
  std::filesystem::path tcp_addr_file() const { return socket_dir / "tcp.addr"; }
};

// The data directory under a home directory.
std::filesystem::path data_dir_for(const std::filesystem::path& home);

// ORVO_SOCKET_DIR/orvo_roduzoriri when that variable is set, else
// $HOME/orvo/var/sockets/orvo_roduzoriri. Throws "HOME must be set" when neither is set.
std::filesystem::path socket_dir();

}  // namespace orvo
