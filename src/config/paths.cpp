/*
 * Builds the data and socket directories as path values only; nothing is created or looked up on
 * disk.
 */
#include "config/paths.hpp"

#include <cstdlib>
#include <stdexcept>
#include <string>

namespace orvo {

std::filesystem::path data_dir_for(const std::filesystem::path& home) {
  return home / "orvo/var/data/orvo_roduzoriri";
}

std::filesystem::path socket_dir() {
  // An override that is set but empty still wins, giving the relative path `orvo_roduzoriri`; HOME
  // is then not consulted.
  if (const char* dir = std::getenv("ORVO_SOCKET_DIR")) {
    return std::filesystem::path(dir) / "orvo_roduzoriri";
  }
  const char* home = std::getenv("HOME");
  if (home == nullptr) throw std::runtime_error("HOME must be set");
  return std::filesystem::path(std::string(home) + "/orvo/var/sockets") / "orvo_roduzoriri";
}

}  // namespace orvo
