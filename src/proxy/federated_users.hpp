#pragma once
// The proxy's user directory as seen by this server: the one bounded look-up that listing and
// claiming federated users share.

#include <stdexcept>

#include <nlohmann/json.hpp>

namespace orvo {

// The proxy could not be asked: unreachable, refusing, answering with an error or a malformed
// answer, or slower than the bound. what() is the text that goes into the warning.
class FederationUnavailable : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The proxy's users as a JSON array of objects with the keys id, username, display_name,
// is_admin, notes and created_at, in the proxy's order. The whole exchange (connect included)
// is bounded at 3 seconds on the monotonic clock; a stalled proxy is cut off and reported as
// "orvo_proxy federation timed out after 3s". Blocks the calling thread, which may be a handler
// thread or any other thread that does not run an io_context's handlers. Takes no lock.
// Throws FederationUnavailable.
nlohmann::json fetch_federated_users();

}  // namespace orvo
