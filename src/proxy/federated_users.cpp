#include "proxy/federated_users.hpp"

#include <chrono>

#include <orvo_proxy/client.hpp>

namespace orvo {

namespace {

constexpr auto kBound = std::chrono::seconds(3);

}  // namespace

// The client runs its exchange on this thread with a private io_context and a deadline timer,
// so a stalled proxy costs this thread at most the bound and never an I/O thread.
nlohmann::json fetch_federated_users() {
  const auto deadline = std::chrono::steady_clock::now() + kBound;
  try {
    auto client = proxy::OrvoProxyServerClient::connect_default(deadline);
    const auto listing = client.users_list(deadline);
    nlohmann::json users = nlohmann::json::array();
    for (const auto& user : listing.users) users.push_back(proxy::to_json(user));
    return users;
  } catch (const proxy::OpenRpcError& e) {
    if (e.kind() == proxy::OpenRpcError::Kind::Timeout) {
      throw FederationUnavailable("orvo_proxy federation timed out after 3s");
    }
    throw FederationUnavailable(e.what());
  } catch (const std::exception& e) {
    throw FederationUnavailable(e.what());
  }
}

}  // namespace orvo
