#pragma once
// What a client finds at a Unix socket path, without waiting: whether a process accepts
// connections there decides whether the file may be taken over.

#include <filesystem>

namespace orvo::net {

enum class UnixPeer {
  answers,  // something listens there (a full backlog counts: its owner is alive)
  nobody,   // no such file, or a file that nothing listens on (a socket left by a killed run)
  unknown,  // the path cannot be tried (too long, not reachable, not permitted)
};

UnixPeer probe_unix_socket(const std::filesystem::path& path);

}  // namespace orvo::net
