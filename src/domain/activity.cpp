/*
 * Inserts one audit row on the connection the caller passes, so the row shares the fate of a
 * transaction open there. A failed insert becomes a warning while that transaction is still open;
 * with none open, the exception goes on to the caller.
 */
#include "domain/activity.hpp"

#include <nlohmann/json.hpp>

#include "call/params.hpp"
#include "db/db.hpp"
#include "log/log.hpp"

namespace orvo {

namespace {

constexpr std::string_view kInsert =
    "INSERT INTO activity_log (workspace_id, user_id, action, data) VALUES (?1, ?2, ?3, ?4)";

// An id that is absent, or for which lookup_id yields nothing, is stored as NULL.
void bind_optional_id(db::Stmt& stmt, int index, std::optional<std::uint64_t> id) {
  const auto row = id ? lookup_id(*id) : std::nullopt;
  if (row) {
    stmt.bind(index, *row);
  } else {
    stmt.bind_null(index);
  }
}

std::string optional_text(std::optional<std::uint64_t> id) {
  return id ? std::to_string(*id) : "None";
}

}  // namespace

void log_activity_or_warn(db::Conn& conn, std::optional<std::uint64_t> workspace_id,
                          std::optional<std::uint64_t> user_id, std::string_view action,
                          const nlohmann::json& data) {
  try {
    auto stmt = conn.prepare(kInsert);
    bind_optional_id(stmt, 1, workspace_id);
    bind_optional_id(stmt, 2, user_id);
    stmt.bind(3, action);
    // The replace handler turns invalid UTF-8 into U+FFFD; the default one would throw and the row
    // would be lost.
    stmt.bind(4, data.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    stmt.run();
  } catch (const std::exception& e) {
    // A failure that ended the enclosing transaction is not the log's to swallow.
    if (!conn.in_transaction()) throw;
    LOG_WARN("activity_log insert failed", log::Field("error", e.what()),
             log::Field("action", action), log::Field("workspace_id", optional_text(workspace_id)),
             log::Field("user_id", optional_text(user_id)));
  }
}

}  // namespace orvo
