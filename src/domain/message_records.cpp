/*
 * Recognises soft-deleted messages and fills in the attachments of a whole array, collecting the
 * ids first so that one fetch serves every message.
 */
#include "domain/message_records.hpp"

#include <nlohmann/json.hpp>

#include "call/params.hpp"
#include "domain/attachments.hpp"

namespace orvo {

using nlohmann::json;

bool is_deleted_message(const json& message) {
  const auto deleted = message.find("deleted_at");
  // A null `deleted_at` counts as live.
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
    // Files are keyed by the id as decimal text, 42 under "42".
    const auto it = id ? files.find(std::to_string(*id)) : files.end();
    message["attachments"] = it != files.end() ? *it : json::array();
  }
}

}  // namespace orvo
