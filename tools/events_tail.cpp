// orvo_events_tail: connects to the server's events socket and prints every envelope as one
// JSON line, optionally only those addressed to one user. For operators and developers who want
// to watch what the server publishes.

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include "config/build_version.hpp"
#include "config/paths.hpp"

namespace {

// Reads exactly `size` bytes; false at the end of the stream.
bool read_exactly(int fd, char* data, std::size_t size) {
  // A stream socket may deliver the data in pieces, so each read asks only for what is left. A
  // size of 0 succeeds without reading.
  while (size > 0) {
    const ssize_t n = ::read(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    // A read error counts as the end of the stream too.
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

bool addressed_to(const std::string& envelope, std::uint64_t recipient) {
  // With exceptions off, malformed text gives a discarded value, which is no object, so it is
  // addressed to nobody.
  const auto parsed = nlohmann::json::parse(envelope, nullptr, false);
  if (!parsed.is_object() || !parsed.contains("recipients")) return false;
  for (const auto& id : parsed["recipients"]) {
    // The type check comes first because get would throw on an id that is, say, a string.
    if (id.is_number_unsigned() && id.get<std::uint64_t>() == recipient) return true;
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Prints each envelope published on the server's events socket as one JSON line",
               "orvo_events_tail"};
  app.set_version_flag("-V,--version", std::string("orvo_events_tail ") + orvo::kBuildVersion);
  std::string socket_path;
  std::optional<std::uint64_t> recipient;
  app.add_option("--socket", socket_path,
                 "Path of events.sock (default: the server's socket directory)");
  app.add_option("--recipient", recipient, "Only envelopes addressed to this user id");
  CLI11_PARSE(app, argc, argv);
  try {
    if (socket_path.empty()) socket_path = (orvo::socket_dir() / "events.sock").string();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Error: %s\n", e.what());
    return 1;
  }

  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The terminating zero must fit as well, so a path exactly as long as the array is refused.
  if (socket_path.size() >= sizeof address.sun_path) {
    std::fprintf(stderr, "Error: socket path too long: %s\n", socket_path.c_str());
    return 1;
  }
  std::memcpy(address.sun_path, socket_path.c_str(), socket_path.size() + 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    std::fprintf(stderr, "Error: cannot connect to %s: %s\n", socket_path.c_str(),
                 std::strerror(errno));
    return 1;
  }
  // Line buffering holds for a pipe or file too, so a reader sees each envelope as it arrives.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  for (;;) {
    unsigned char prefix[4];
    if (!read_exactly(fd, reinterpret_cast<char*>(prefix), sizeof prefix)) break;
    // Each envelope follows its length in four bytes, most significant first: 0, 0, 1, 44 means
    // 256 + 44 = 300 bytes.
    const std::uint32_t length = std::uint32_t{prefix[0]} << 24 | std::uint32_t{prefix[1]} << 16 |
                                 std::uint32_t{prefix[2]} << 8 | prefix[3];
    std::string envelope(length, '\0');
    // An envelope cut off by the end of the stream is not printed.
    if (!read_exactly(fd, envelope.data(), length)) break;
    // The filter runs after the whole envelope is read, so that skipping one leaves the stream at
    // the next length prefix.
    if (recipient && !addressed_to(envelope, *recipient)) continue;
    std::fwrite(envelope.data(), 1, envelope.size(), stdout);
    std::fputc('\n', stdout);
  }
  ::close(fd);
  return 0;
}
