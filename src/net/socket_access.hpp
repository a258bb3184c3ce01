#pragma once
// Who besides the server's account may connect to one of its Unix sockets: nobody by default
// (the socket keeps the umask's mode), or the members of a group the operator names.

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace orvo::net {

struct SocketGroup {
  std::string name;
  gid_t gid = 0;
};

// The group named by the environment variable `variable`; nothing when it is unset or empty.
// Throws "unknown group 'NAME' in VARIABLE" when the system knows no such group.
std::optional<SocketGroup> socket_group_from_env(const char* variable);

// Gives the socket file at `path` to `group` with mode 0660, so that the group's members may
// connect. The server's account must belong to the group (without privileges a file can only be
// given to one's own groups); otherwise throws with context naming `what`.
void open_to_group(const std::filesystem::path& path, const SocketGroup& group,
                   std::string_view what);

}  // namespace orvo::net
