/*
 * Answers look-ups on channels and their memberships, each with one fixed statement. Whole channel
 * records go through load_record, with get built on find, while the membership checks convert both
 * ids with lookup_id before they prepare anything. Database failures pass up to the caller except
 * in workspace_of and is_member_or_false, which turn them into an empty or negative answer.
 */
#include "store/channels.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "call/params.hpp"
#include "db/db.hpp"
#include "store/stored_records.hpp"
#include "store/user_ids.hpp"

namespace orvo::store::channels {

namespace {

using nlohmann::json;

constexpr std::string_view kSelect = "SELECT data FROM channels WHERE id = ?1";
constexpr std::string_view kExists = "SELECT 1 FROM channels WHERE id = ?1";
constexpr std::string_view kWorkspaceOf = "SELECT workspace_id FROM channels WHERE id = ?1";
// Memberships outlive their channel in the file; only those of a live channel count.
constexpr std::string_view kIsMember =
    "SELECT COUNT(*) FROM channel_members WHERE channel_id = ?1 AND user_id = ?2 "
    "AND EXISTS (SELECT 1 FROM channels WHERE id = ?1)";
constexpr std::string_view kMembership =
    "SELECT data FROM channel_members WHERE channel_id = ?1 AND user_id = ?2";
constexpr std::string_view kMemberIds =
    "SELECT user_id FROM channel_members WHERE channel_id = ?1 "
    "AND EXISTS (SELECT 1 FROM channels WHERE id = ?1) ORDER BY user_id";

}  // namespace

RpcError not_found(std::uint64_t id) {
  return RpcError::not_found(fmt::format("Ticket {} not found", id));
}

std::optional<json> find(db::Conn& conn, std::uint64_t id) {
  return load_record(conn, kSelect, id);
}

json get(db::Conn& conn, std::uint64_t id) {
  auto channel = find(conn, id);
  if (!channel) throw not_found(id);
  return std::move(*channel);
}

bool exists(db::Conn& conn, std::uint64_t id) {
  return row_exists(conn, kExists, id);
}

std::optional<std::uint64_t> workspace_of(db::Conn& conn, std::optional<std::uint64_t> channel_id) {
  // An absent channel and an id that names no row both end up as an empty row here, so one test
  // covers the two.
  const auto row = channel_id ? lookup_id(*channel_id) : std::nullopt;
  if (!row) return std::nullopt;
  try {
    const auto workspace = conn.query_int64_bound(kWorkspaceOf, *row);
    // The sign is tested before the cast because a stored -1 would otherwise come out as
    // 18446744073709551615.
    if (workspace && *workspace >= 0) return static_cast<std::uint64_t>(*workspace);
  } catch (const std::exception&) {
  }
  return std::nullopt;
}

bool is_member(db::Conn& conn, std::uint64_t channel_id, std::uint64_t user_id) {
  const auto channel = lookup_id(channel_id);
  const auto user = lookup_id(user_id);
  if (!channel || !user) return false;
  auto stmt = conn.prepare(kIsMember);
  stmt.bind(1, *channel).bind(2, *user);
  // COUNT(*) yields a row even when nothing matches, so the count decides the answer and not the
  // success of step.
  return stmt.step() && stmt.int64(0) > 0;
}

bool is_member_or_false(db::Conn& conn, std::uint64_t channel_id, std::uint64_t user_id) {
  try {
    return is_member(conn, channel_id, user_id);
  } catch (const std::exception&) {
    return false;
  }
}

bool is_admin(db::Conn& conn, std::uint64_t channel_id, std::uint64_t user_id) {
  const auto channel = lookup_id(channel_id);
  const auto user = lookup_id(user_id);
  if (!channel || !user) return false;
  auto stmt = conn.prepare(kMembership);
  stmt.bind(1, *channel).bind(2, *user);
  if (!stmt.step()) return false;
  // The dereference relies on AsEmptyObject: parse_record returns nothing only for Skip.
  const json own = *parse_record(stmt.text(0), Unparsable::AsEmptyObject);
  // value() throws on anything but an object, so a stored [] or null has to be turned away first.
  // Comparing as JSON lets a missing role (null here) or a numeric one come out as false, where
  // reading it as a string would throw on the number.
  return own.is_object() && own.value("role", json()) == json("admin");
}

std::vector<std::uint64_t> member_ids(db::Conn& conn, std::uint64_t channel_id) {
  return read_user_ids(conn, kMemberIds, channel_id);
}

}  // namespace orvo::store::channels
