/*
 * Decides who may see a channel from its JSON record. Unrestricted channels are open to every
 * caller; for restricted ones membership is enough, and otherwise the channel.update permission in
 * the channel's workspace decides. The list filter and the throwing checks go through
 * may_see_channel, so one rule governs them.
 */
#include "domain/channel_access.hpp"

#include <nlohmann/json.hpp>

#include "call/params.hpp"
#include "call/rpc_error.hpp"
#include "identity/caller_identity.hpp"
#include "net/address.hpp"
#include "permissions/permissions.hpp"
#include "tables/channels.hpp"

namespace orvo {

// Either sign is enough: a record with is_private false and kind "dm" is still restricted. An
// is_private that is not a boolean counts as unset, and the kind then decides.
bool is_restricted_channel(const nlohmann::json& channel) {
  if (!channel.is_object()) return false;
  const auto is_private = channel.find("is_private");
  if (is_private != channel.end() && is_private->is_boolean() && is_private->get<bool>()) {
    return true;
  }
  const auto kind = channel.find("kind");
  if (kind == channel.end() || !kind->is_string()) return false;
  const auto& text = kind->get_ref<const std::string&>();
  return text == "dm" || text == "group" || text == "group_dm";
}

std::optional<std::uint64_t> channel_workspace(const nlohmann::json& channel) {
  return lenient_id(channel, "workspace_id");
}

bool may_see_channel(db::Conn& conn, const Caller& caller, std::uint64_t channel_id,
                     const nlohmann::json& channel) {
  if (!is_restricted_channel(channel)) return true;
  if (caller.user_id && store::channels::is_member(conn, channel_id, *caller.user_id)) {
    return true;
  }
  try {
    check_permission(conn, caller, "channel.update", channel_workspace(channel));
    return true;
  } catch (const RpcError& e) {
    // Only these two refusals mean no; other errors pass on instead of looking like missing
    // access.
    if (e.kind() == RpcError::Kind::Unauthenticated ||
        e.kind() == RpcError::Kind::PermissionDenied) {
      return false;
    }
    throw;
  }
}

std::vector<std::uint64_t> users_who_may_see(db::Conn& conn, std::vector<std::uint64_t> users,
                                             std::uint64_t channel_id,
                                             const nlohmann::json& channel) {
  if (!is_restricted_channel(channel)) return users;
  // Each user is judged as a caller of their own, with the identity looked up by id, so permission
  // holders who are not members stay in the list.
  std::erase_if(users, [&](std::uint64_t user_id) {
    const Caller reader{user_id, find_identity_by_id(conn, user_id), std::nullopt, false};
    return !may_see_channel(conn, reader, channel_id, channel);
  });
  return users;
}

void check_channel_visible(db::Conn& conn, const Caller& caller, std::uint64_t channel_id,
                           const nlohmann::json& channel) {
  if (!may_see_channel(conn, caller, channel_id, channel)) {
    throw RpcError::permission_denied("not a channel member");
  }
}

std::optional<nlohmann::json> visible_channel(db::Conn& conn, const Caller& caller,
                                              std::uint64_t channel_id) {
  // An unknown channel gives an empty result, while one the caller may not see throws.
  auto channel = store::channels::find(conn, channel_id);
  if (channel) check_channel_visible(conn, caller, channel_id, *channel);
  return channel;
}

}  // namespace orvo
