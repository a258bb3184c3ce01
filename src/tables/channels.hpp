#pragma once
// Channels and their memberships. Every operation runs on the locked connection and throws
// database failures unless it says otherwise; an id beyond SQLite's range names no row.
//
// Records that do not parse: a channel read by id is Internal, and so is the direct-message
// channel found for two users; the channels of a workspace leave such a row out, and also one
// whose record is no object (Unparsable::Skip). A membership's record reads as {}
// (Unparsable::AsEmptyObject), a member without a role, and so does one that is no object; a
// member's user record that does not parse names no user.
//
// Flags (`is_private`, `muted`) stay in `rest`: records name integers and text.

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

#include "call/rpc_error.hpp"
#include "tables/record.hpp"

namespace orvo::db {
class Conn;
}

namespace orvo::store {

struct Channel {
  std::optional<std::int64_t> id;
  std::optional<std::int64_t> workspace_id;
  std::optional<std::string> name;
  std::optional<std::string> description;
  std::optional<std::string> kind;
  Nullable<std::int64_t> created_by;
  std::optional<std::string> created_at;
  std::optional<std::string> updated_at;
  Nullable<std::string> archived_at;
  nlohmann::json rest = nlohmann::json::object();

  static constexpr auto members() {
    using R = Channel;
    return std::make_tuple(
        member("id", &R::id), member("workspace_id", &R::workspace_id), member("name", &R::name),
        member("description", &R::description), member("kind", &R::kind),
        member("created_by", &R::created_by), member("created_at", &R::created_at),
        member("updated_at", &R::updated_at), member("archived_at", &R::archived_at));
  }
};

struct ChannelMember {
  std::optional<std::int64_t> channel_id;
  std::optional<std::int64_t> user_id;
  std::optional<std::string> role;
  std::optional<std::string> joined_at;
  nlohmann::json rest = nlohmann::json::object();

  static constexpr auto members() {
    using R = ChannelMember;
    return std::make_tuple(member("channel_id", &R::channel_id), member("user_id", &R::user_id),
                           member("role", &R::role), member("joined_at", &R::joined_at));
  }
};

// A membership as the member list shows it: with the user's name when their record has one.
struct ListedMember {
  ChannelMember membership;
  std::optional<std::string> user_name;
};

// Whether the channel carries an archive stamp: any stored `archived_at` but null.
bool is_archived(const Channel& channel);

}  // namespace orvo::store

namespace orvo::store::channels {

// NotFound "Ticket {id} not found": the support front end's word is the one clients show.
RpcError not_found(std::uint64_t id);

// The stored channel, or nothing without a row.
std::optional<nlohmann::json> find(db::Conn& conn, std::uint64_t id);
std::optional<Channel> find_record(db::Conn& conn, std::uint64_t id);

// The stored channel; not_found without a row.
nlohmann::json get(db::Conn& conn, std::uint64_t id);
Channel get_record(db::Conn& conn, std::uint64_t id);

bool exists(db::Conn& conn, std::uint64_t id);

// The channels of the workspace, oldest first (by `created_at`, then id); with `member_of`,
// only those the user is a member of. None for a workspace or user id beyond SQLite's range.
std::vector<Channel> list(db::Conn& conn, std::uint64_t workspace_id,
                          std::optional<std::uint64_t> member_of);

// Inserts the row, its `workspace_id` column the record's (which must be present) and its
// `created_at` column the record's (NULL without one), and stores `record` with the new row id
// as its `id`; returns it. The placeholder row the id comes from is never seen outside the
// caller's unit.
Channel create(db::Conn& conn, Channel record);

// Stores `record` as row `id`. A missing row is left missing.
void save(db::Conn& conn, std::uint64_t id, const Channel& record);

// Deletes the row; whether there was one. Memberships and messages stay in the file.
bool remove(db::Conn& conn, std::uint64_t id);

// The direct-message channel (`kind` "dm") both users are members of, or nothing, also when it
// cannot be looked up (as when a channel's record is not JSON that SQLite reads).
std::optional<Channel> find_dm(db::Conn& conn, std::uint64_t user_a, std::uint64_t user_b);

// The channel row's `workspace_id` column. Nothing without a channel, a row or a non-negative
// value, and also when it cannot be read: it only labels audit rows, which never fail a call.
std::optional<std::uint64_t> workspace_of(db::Conn& conn, std::optional<std::uint64_t> channel_id);

// Stores the membership of `record`'s `user_id` in its `channel_id` (both present and within
// SQLite's range); an existing membership is kept as it was. Whether a row was written.
bool add_member(db::Conn& conn, const ChannelMember& record);

// Ends the user's membership; whether there was one. A deleted channel's memberships stay in the
// file but count as none: nothing is removed.
bool remove_member(db::Conn& conn, std::uint64_t channel_id, std::uint64_t user_id);

// Every membership row of the channel with its user's name, in row order; memberships whose
// user has no row are left out.
std::vector<ListedMember> members(db::Conn& conn, std::uint64_t channel_id);

// Whether the user is a member. A membership of a channel that has no row (a deleted one)
// counts as none.
bool is_member(db::Conn& conn, std::uint64_t channel_id, std::uint64_t user_id);

// The same for rules that deny rather than fail: a membership that cannot be read counts as
// none.
bool is_member_or_false(db::Conn& conn, std::uint64_t channel_id, std::uint64_t user_id);

// Whether the user's membership carries the role "admin".
bool is_admin(db::Conn& conn, std::uint64_t channel_id, std::uint64_t user_id);

// The members' user ids in ascending order; none once the channel has no row. Rows that hold
// no user id are skipped.
std::vector<std::uint64_t> member_ids(db::Conn& conn, std::uint64_t channel_id);

}  // namespace orvo::store::channels
