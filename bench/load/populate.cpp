/*
 * Creates the channels and then the users of a load run by sending JSON-RPC requests over one
 * blocking connection. Each call writes a request, reads until a whole response is there and
 * returns its result, so the steps run strictly one after another. A failure ends the work with an
 * exception, and what was created before it stays on the server.
 */
#include "populate.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <stdexcept>
#include <string>

namespace orvo::load {

using nlohmann::json;

BlockingClient::BlockingClient(const Target& target) : fd_(connect_to(target)) {
  if (fd_ < 0)
    throw std::runtime_error("cannot connect to " + target.shown + ": " + std::strerror(errno));
}

// The constructor throws when it gets no descriptor, and then no destructor runs, so fd_ is open
// here.
BlockingClient::~BlockingClient() {
  ::close(fd_);
}

json BlockingClient::call(std::string_view method, const json& params) {
  const json body{{"jsonrpc", "2.0"}, {"id", next_id_++}, {"method", method}, {"params", params}};
  const std::string request = rpc_request(body.dump());
  if (!send_all(fd_, request.data(), request.size()))
    throw std::runtime_error("the server went away");
  char buffer[16384];
  for (;;) {
    if (auto response = reader_.next()) {
      const json answer = json::parse(response->body, nullptr, false);
      // An error answer has no result member and a body that is not JSON has no members, so both
      // end in the throw below.
      const auto result = answer.find("result");
      if (response->status != 200 || result == answer.end()) {
        throw std::runtime_error(std::string(method) + " failed: " + response->body);
      }
      return *result;
    }
    const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw std::runtime_error("the server went away");
    reader_.append(buffer, static_cast<std::size_t>(n));
  }
}

Population populate(const Target& target, int users, int channels, std::uint64_t workspace_id) {
  if (users <= 0 || channels <= 0) throw std::runtime_error("nothing to populate");
  BlockingClient client(target);
  Population population;
  // Names only need to be unique within one server's life; the time keeps reruns apart.
  const std::string run = std::to_string(std::time(nullptr));
  for (int c = 0; c < channels; ++c) {
    const json channel = client.call(
        "channel.create",
        {{"workspace_id", workspace_id}, {"name", "load-" + run + "-" + std::to_string(c)}});
    population.channels.push_back(channel.at("id").get<std::uint64_t>());
  }
  for (int u = 0; u < users; ++u) {
    const json user = client.call("user.create", {{"name", "Load user " + std::to_string(u)}});
    const auto id = user.at("id").get<std::uint64_t>();
    if (u == 0) population.first_user = id;
    // The mix works out user ids as first_user plus an index, so a gap would make it name users
    // outside this population. With a first id of 41, u = 2 must get 43.
    if (id != population.first_user + static_cast<std::uint64_t>(u)) {
      throw std::runtime_error("user ids are not consecutive: another client is creating users");
    }
    population.last_user = id;
    client.call("channel.member.add",
                {{"channel_id", population.channels[static_cast<std::size_t>(u % channels)]},
                 {"user_id", id}});
  }
  return population;
}

}  // namespace orvo::load
