/*
 * Resolves a group name from the environment to a gid, and later hands a socket file over to that
 * group. The two public functions are separate steps joined by SocketGroup, so a bad name can be
 * reported before a socket exists. Failed lookups, chown and chmod calls all end in exceptions
 * that name the group.
 */
#include "net/socket_access.hpp"

#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <stdexcept>
#include <vector>

#include <fmt/format.h>

#include "util/error_chain.hpp"

namespace orvo::net {

namespace {

std::optional<gid_t> group_id(const std::string& name) {
  // Large groups (many members) need more than the usual suggestion.
  const long suggested = ::sysconf(_SC_GETGR_R_SIZE_MAX);
  // sysconf gives -1 when the system suggests no size; 4096 is then only a starting point, since
  // the loop grows it.
  std::vector<char> buffer(suggested > 0 ? static_cast<std::size_t>(suggested) : 4096);
  for (;;) {
    group entry{};
    group* found = nullptr;
    const int error = ::getgrnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found);
    // getgrnam_r returns its error instead of setting errno. ERANGE means the entry did not fit,
    // so 1024 bytes become 2048, and so on.
    if (error == ERANGE) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    if (error != 0) {
      throw std::runtime_error(
          fmt::format("failed to look up group '{}': {}", name, os_error_text(error)));
    }
    // No error and no entry means that the group does not exist, which callers must be able to
    // tell from a failed lookup.
    if (found == nullptr) return std::nullopt;
    return found->gr_gid;
  }
}

}  // namespace

std::optional<SocketGroup> socket_group_from_env(const char* variable) {
  const char* value = std::getenv(variable);
  if (value == nullptr || *value == '\0') return std::nullopt;
  const std::string name = value;
  const auto gid = group_id(name);
  if (!gid) throw std::runtime_error(fmt::format("unknown group '{}' in {}", name, variable));
  return SocketGroup{name, *gid};
}

void open_to_group(const std::filesystem::path& path, const SocketGroup& group,
                   std::string_view what) {
  const auto fail = [&](int error) {
    // The throw gives rethrow_with_context a current exception to work on.
    try {
      throw std::runtime_error(os_error_text(error));
    } catch (...) {
      rethrow_with_context(fmt::format(
          "failed to open the {} at {} to group '{}' (the server's account must be a member)", what,
          path.string(), group.name));
    }
  };
  // A uid of -1 leaves the owner alone. The group changes before the mode, so that 0660 never
  // opens the file to its former group.
  if (::chown(path.c_str(), static_cast<uid_t>(-1), group.gid) != 0) fail(errno);
  if (::chmod(path.c_str(), 0660) != 0) fail(errno);
}

}  // namespace orvo::net
