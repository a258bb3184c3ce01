#include "domain/message_records.hpp"

#include <nlohmann/json.hpp>

#include "call/params.hpp"
#include "db/db.hpp"
#include "domain/attachments.hpp"
#include "store/stored_records.hpp"

namespace orvo {

using nlohmann::json;

namespace {

constexpr std::string_view kWorkspaceOf = "SELECT workspace_id FROM channels WHERE id = ?1";
constexpr std::string_view kSelectMessage =
    "SELECT data FROM messages m WHERE m.id = ?1 "
    "AND EXISTS (SELECT 1 FROM channels c WHERE c.id = m.channel_id)";

}  // namespace

bool is_deleted_message(const json& message) {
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
    message["attachments"] = it != files.end() ? *it : json::array();
  }
}

std::optional<std::uint64_t> workspace_of_channel(db::Conn& conn,
                                                  std::optional<std::uint64_t> channel_id) {
  const auto row = channel_id ? lookup_id(*channel_id) : std::nullopt;
  if (!row) return std::nullopt;
  try {
    const auto workspace = conn.query_int64_bound(kWorkspaceOf, *row);
    if (workspace && *workspace >= 0) return static_cast<std::uint64_t>(*workspace);
  } catch (const std::exception&) {
  }
  return std::nullopt;
}

std::optional<json> find_message(db::Conn& conn, std::uint64_t id) {
  const auto row = lookup_id(id);
  return row ? load_record(conn, kSelectMessage, *row) : std::nullopt;
}

}  // namespace orvo
