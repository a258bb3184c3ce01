#include "domain/channel_access.hpp"

#include <nlohmann/json.hpp>

#include "call/params.hpp"
#include "call/rpc_error.hpp"
#include "db/db.hpp"
#include "net/address.hpp"
#include "permissions/permissions.hpp"
#include "store/stored_records.hpp"

namespace orvo {

namespace {

// Memberships outlive their channel in the file; only those of a live channel count.
constexpr std::string_view kIsMember =
    "SELECT COUNT(*) FROM channel_members WHERE channel_id = ?1 AND user_id = ?2 "
    "AND EXISTS (SELECT 1 FROM channels WHERE id = ?1)";
constexpr std::string_view kSelectChannel = "SELECT data FROM channels WHERE id = ?1";

}  // namespace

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

bool is_channel_member(db::Conn& conn, std::uint64_t channel_id, std::uint64_t user_id) {
  const auto channel = lookup_id(channel_id);
  const auto user = lookup_id(user_id);
  if (!channel || !user) return false;
  auto stmt = conn.prepare(kIsMember);
  stmt.bind(1, *channel).bind(2, *user);
  return stmt.step() && stmt.int64(0) > 0;
}

bool may_see_channel(db::Conn& conn, const Caller& caller, std::uint64_t channel_id,
                     const nlohmann::json& channel) {
  if (!is_restricted_channel(channel)) return true;
  if (caller.user_id && is_channel_member(conn, channel_id, *caller.user_id)) return true;
  try {
    check_permission(conn, caller, "channel.update", channel_workspace(channel));
    return true;
  } catch (const RpcError& e) {
    if (e.kind() == RpcError::Kind::Unauthenticated ||
        e.kind() == RpcError::Kind::PermissionDenied) {
      return false;
    }
    throw;
  }
}

void check_channel_visible(db::Conn& conn, const Caller& caller, std::uint64_t channel_id,
                           const nlohmann::json& channel) {
  if (!may_see_channel(conn, caller, channel_id, channel)) {
    throw RpcError::permission_denied("not a channel member");
  }
}

std::optional<nlohmann::json> visible_channel(db::Conn& conn, const Caller& caller,
                                              std::uint64_t channel_id) {
  const auto row = lookup_id(channel_id);
  auto channel = row ? load_record(conn, kSelectChannel, *row) : std::nullopt;
  if (channel) check_channel_visible(conn, caller, channel_id, *channel);
  return channel;
}

}  // namespace orvo
