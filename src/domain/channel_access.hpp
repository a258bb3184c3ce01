#pragma once
// Who may see a channel. Private channels and direct or group conversations are restricted:
// only their members, and those who may manage channels in the workspace, see them or their
// messages. Every read of a channel's contents goes through this one rule.

#include <cstdint>
#include <optional>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "call/caller.hpp"

namespace orvo::db {
class Conn;
}

namespace orvo {

// `is_private` true, or `kind` "dm", "group" or "group_dm".
bool is_restricted_channel(const nlohmann::json& channel);

// The channel's `workspace_id`, read leniently (integer or decimal text).
std::optional<std::uint64_t> channel_workspace(const nlohmann::json& channel);

// Whether `caller` may see the channel: unrestricted, a member, or allowed to update channels in
// its workspace. Development mode without a caller sees everything. Runs on the locked
// connection; database failures are thrown.
bool may_see_channel(db::Conn& conn, const Caller& caller, std::uint64_t channel_id,
                     const nlohmann::json& channel);

// Those of `users` who may see the channel, in their order: as `may_see_channel` decides for
// each of them calling in person (so development mode's pass for everyone does not apply).
std::vector<std::uint64_t> users_who_may_see(db::Conn& conn, std::vector<std::uint64_t> users,
                                             std::uint64_t channel_id,
                                             const nlohmann::json& channel);

// Throws PermissionDenied "not a channel member" when the caller may not see the channel.
void check_channel_visible(db::Conn& conn, const Caller& caller, std::uint64_t channel_id,
                           const nlohmann::json& channel);

// The stored channel for a caller who may see it. Nothing when the channel has no row: a
// deleted channel takes its messages, threads, pins and memberships with it, so callers answer
// as for an id that never existed. Throws PermissionDenied "not a channel member" when the
// caller may not see it.
std::optional<nlohmann::json> visible_channel(db::Conn& conn, const Caller& caller,
                                              std::uint64_t channel_id);

}  // namespace orvo
