#pragma once
// Filling a dev-mode server with the users and channels a mixed load needs, through its own
// methods, one call at a time.

#include <cstdint>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "http_response.hpp"
#include "target.hpp"

namespace orvo::load {

// One keep-alive connection making one call at a time.
class BlockingClient {
 public:
  explicit BlockingClient(const Target& target);  // throws std::runtime_error
  ~BlockingClient();
  BlockingClient(const BlockingClient&) = delete;
  BlockingClient& operator=(const BlockingClient&) = delete;

  // The call's result; throws std::runtime_error on a transport failure or an error answer.
  nlohmann::json call(std::string_view method, const nlohmann::json& params);

 private:
  int fd_;
  ResponseReader reader_;
  std::uint64_t next_id_ = 1;
};

struct Population {
  std::uint64_t first_user = 0;
  std::uint64_t last_user = 0;
  std::vector<std::uint64_t> channels;
};

// Creates `channels` public channels in the workspace and `users` users, and makes user i (in
// creation order) a member of channel i % channels, as the mix expects. Needs dev mode (the
// calls carry no caller). Throws std::runtime_error when a call fails or the new user ids are
// not consecutive.
Population populate(const Target& target, int users, int channels, std::uint64_t workspace_id);

}  // namespace orvo::load
