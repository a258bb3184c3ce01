/*
 * Works on message records already loaded as JSON: tells deleted ones, adds their attachments,
 * finds a channel's workspace and checks that a caller may see the channels involved. Attachments
 * and visibility are handled for a whole array at once, by first collecting ids and then acting on
 * them. The caller supplies the connection, and nothing here writes to the database.
 */
#include "handlers/message_records.hpp"

#include <set>

#include <nlohmann/json.hpp>

#include "db/db.hpp"
#include "handlers/attachment.hpp"
#include "handlers/channel_access.hpp"
#include "rpc/params.hpp"

namespace orvo {

using nlohmann::json;

namespace {

constexpr std::string_view kWorkspaceOf = "SELECT workspace_id FROM channels WHERE id = ?1";

}  // namespace

bool is_deleted_message(const json& message) {
  // A null deleted_at, as live messages carry, does not count as deleted; only a string does.
  const auto deleted = message.find("deleted_at");
  return deleted != message.end() && deleted->is_string();
}

void attach_files(db::Conn& conn, json& messages) {
  std::vector<std::uint64_t> ids;
  for (const auto& message : messages) {
    if (const auto id = optional_id(message, "id")) ids.push_back(*id);
  }
  const json files = fetch_attachments_for_messages(conn, ids);
  for (auto& message : messages) {
    const auto id = optional_id(message, "id");
    const auto it = id ? files.find(std::to_string(*id)) : files.end();
    // A message without an id or without files still gets an empty array, so readers can rely on
    // the key.
    message["attachments"] = it != files.end() ? *it : json::array();
  }
}

std::optional<std::uint64_t> workspace_of_channel(db::Conn& conn,
                                                  std::optional<std::uint64_t> channel_id) {
  const auto row = channel_id ? lookup_id(*channel_id) : std::nullopt;
  if (!row) return std::nullopt;
  try {
    const auto workspace = conn.query_int64_bound(kWorkspaceOf, *row);
    // A negative id or a failed query ends as no workspace, never as an error.
    if (workspace && *workspace >= 0) return static_cast<std::uint64_t>(*workspace);
  } catch (const std::exception&) {
  }
  return std::nullopt;
}

void check_messages_visible(db::Conn& conn, std::optional<std::uint64_t> caller,
                            const json& messages) {
  // The set makes each channel checked once: messages in channels 4, 4 and 9 cost two checks.
  std::set<std::uint64_t> channels;
  for (const auto& message : messages) {
    if (const auto channel = lenient_id(message, "channel_id")) channels.insert(*channel);
  }
  for (const auto channel : channels) check_channel_visible(conn, caller, channel);
}

}  // namespace orvo
