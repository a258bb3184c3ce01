// orvo_stalled_downloads: peers that ask for downloads and stop reading, to measure what the
// server holds for answers that cannot leave.
//
//   orvo_stalled_downloads --socket PATH --path /api/attachment/1 --connections 400
//                          --pipelined 3 --seconds 10
//
// Each connection sends --pipelined GETs of --path at once and reads until the first answer's
// header block has arrived, so that the server is writing to it; then nothing more is read.
// Prints "holding N connections" once every connection got that far, holds them for --seconds
// and exits (status 1 when a connection failed).

#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include <CLI/CLI.hpp>

#include "target.hpp"

namespace {

using namespace orvo::load;

// Reads until the end of the first header block; false when the server closed or stayed silent
// for 10 s.
bool await_first_header(int fd) {
  std::string seen;
  while (seen.find("\r\n\r\n") == std::string::npos) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 10000) <= 0) return false;
    char buffer[4096];
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) return false;
    seen.append(buffer, static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Peers that ask for downloads and stop reading"};
  std::string socket_path;
  std::string path = "/api/attachment/1";
  int connections = 400;
  int pipelined = 3;
  int seconds = 10;
  app.add_option("--socket", socket_path, "the server's rpc.sock")->required();
  app.add_option("--path", path, "the download to ask for");
  app.add_option("--connections", connections)->check(CLI::PositiveNumber);
  app.add_option("--pipelined", pipelined, "GETs sent at once on each connection")
      ->check(CLI::PositiveNumber);
  app.add_option("--seconds", seconds, "how long to hold the connections")
      ->check(CLI::NonNegativeNumber);
  CLI11_PARSE(app, argc, argv);

  const Target target = unix_target(socket_path);
  std::string requests;
  for (int i = 0; i < pipelined; ++i) {
    requests += "GET " + path + " HTTP/1.1\r\nHost: localhost\r\n\r\n";
  }
  std::vector<int> held;
  for (int i = 0; i < connections; ++i) {
    const int fd = connect_to(target);
    if (fd < 0 || !send_all(fd, requests.data(), requests.size()) || !await_first_header(fd)) {
      std::fprintf(stderr, "connection %d failed\n", i);
      return 1;
    }
    held.push_back(fd);
  }
  std::printf("holding %d connections\n", connections);
  std::fflush(stdout);
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  for (const int fd : held) ::close(fd);
  return 0;
}
