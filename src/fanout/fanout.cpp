#include "fanout/fanout.hpp"

#include "call/params.hpp"
#include "db/db.hpp"
#include "events/event_bus.hpp"
#include "log/log.hpp"

namespace orvo {

namespace {

constexpr std::string_view kTarget = "orvo_roduzoriri_server::fanout";
// A deleted channel has no members, though their rows stay: nothing is published to them.
constexpr std::string_view kChannelMembers =
    "SELECT user_id FROM channel_members WHERE channel_id = ?1 "
    "AND EXISTS (SELECT 1 FROM channels WHERE id = ?1)";
constexpr std::string_view kPresenceAudience =
    "SELECT DISTINCT other.user_id FROM workspace_members AS me JOIN workspace_members AS other "
    "ON other.workspace_id = me.workspace_id WHERE me.user_id = ?1";

// Rows whose value is not a non-negative integer are skipped.
std::vector<std::uint64_t> user_ids(db::Conn& conn, std::string_view sql, std::uint64_t key) {
  std::vector<std::uint64_t> ids;
  const auto row = lookup_id(key);
  if (!row) return ids;
  auto stmt = conn.prepare(sql);
  stmt.bind(1, *row);
  while (stmt.step()) {
    if (!stmt.is_integer(0)) continue;
    const std::int64_t id = stmt.int64(0);
    if (id >= 0) ids.push_back(static_cast<std::uint64_t>(id));
  }
  return ids;
}

}  // namespace

std::vector<std::uint64_t> channel_members(db::Conn& conn, std::uint64_t channel_id) {
  return user_ids(conn, kChannelMembers, channel_id);
}

std::vector<std::uint64_t> presence_audience(db::Conn& conn, std::uint64_t user_id) {
  return user_ids(conn, kPresenceAudience, user_id);
}

bool Outbox::listening() const {
  return bus_->has_subscribers();
}

void Outbox::to_users(std::vector<std::uint64_t> user_ids, UserEvent event) {
  if (listening()) publications_.push_back({std::move(user_ids), std::move(event)});
}

void Outbox::to_user(std::uint64_t user_id, UserEvent event) {
  to_users({user_id}, std::move(event));
}

void Outbox::to_channel(db::Conn& conn, std::uint64_t channel_id, UserEvent event) {
  if (!listening()) return;
  std::vector<std::uint64_t> members;
  try {
    members = channel_members(conn, channel_id);
  } catch (const std::exception& e) {
    ORVO_LOG(log::Level::Error, kTarget, "fanout audience resolution failed; dropping event",
             log::Field("error", e.what()));
    return;
  }
  publications_.push_back({std::move(members), std::move(event)});
}

}  // namespace orvo
