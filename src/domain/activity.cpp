/*
 * Appends an audit row and turns a failed append into a warning, so the caller's own changes can
 * still be committed.
 */
#include "domain/activity.hpp"

#include <nlohmann/json.hpp>

#include "db/db.hpp"
#include "log/log.hpp"
#include "tables/activity.hpp"

namespace orvo {

namespace {

// An absent id is logged as "None", so the field is still there.
std::string optional_text(std::optional<std::uint64_t> id) {
  return id ? std::to_string(*id) : "None";
}

}  // namespace

void log_activity_or_warn(db::Conn& conn, std::optional<std::uint64_t> workspace_id,
                          std::optional<std::uint64_t> user_id, std::string_view action,
                          const nlohmann::json& data) {
  // With no transaction open, a std::exception from the append is rethrown; swallowing it depends
  // on the caller having one open.
  try {
    store::activity::append(conn, workspace_id, user_id, action, data);
  } catch (const std::exception& e) {
    // A failure that ended the enclosing transaction is not the log's to swallow.
    if (!conn.in_transaction()) throw;
    LOG_WARN("activity_log insert failed", log::Field("error", e.what()),
             log::Field("action", action), log::Field("workspace_id", optional_text(workspace_id)),
             log::Field("user_id", optional_text(user_id)));
  }
}

}  // namespace orvo
