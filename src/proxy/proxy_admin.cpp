/*
 * Fetches the proxy's whole user list and searches it here for one exact username, whose entry
 * then decides the answer. Client errors and a flag of an unusable type both end as nothing, which
 * a caller must keep apart from false.
 */
#include "proxy/proxy_admin.hpp"

#include <chrono>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <orvo_proxy/client.hpp>

#include "log/log.hpp"
#include "util/echoed_text.hpp"

namespace orvo {

namespace {

constexpr auto kBound = std::chrono::seconds(3);

}  // namespace

std::optional<bool> ask_proxy_is_admin(std::string_view proxy_name) {
  // One deadline covers both connecting and listing: a connect that takes 2 s leaves 1 s for the
  // list.
  const auto deadline = std::chrono::steady_clock::now() + kBound;
  proxy::UsersListOutput listing;
  try {
    auto client = proxy::OrvoProxyServerClient::connect_default(deadline);
    listing = client.users_list(deadline);
  } catch (const proxy::OpenRpcError& e) {
    if (e.kind() == proxy::OpenRpcError::Kind::Timeout) {
      LOG_WARN(
          fmt::format("proxy is_admin lookup for '{}' timed out after 3s", echoed(proxy_name)));
    }
    return std::nullopt;
  }
  for (const auto& user : listing.users) {
    const nlohmann::json entry = proxy::to_json(user);
    const auto username = entry.find("username");
    const std::string name =
        username != entry.end() && username->is_string() ? username->get<std::string>() : "";
    if (name != proxy_name) continue;
    const auto is_admin = entry.find("is_admin");
    if (is_admin == entry.end()) return std::nullopt;
    if (is_admin->is_boolean()) return is_admin->get<bool>();
    // An integer flag counts as true unless it is 0.
    if (is_admin->is_number_integer()) return is_admin->get<std::int64_t>() != 0;
    return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace orvo
