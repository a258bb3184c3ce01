/*
 * Writes one audit row through a single prepared insert, with both ids passing the same range
 * check before they are bound.
 */
#include "tables/activity.hpp"

#include <nlohmann/json.hpp>

#include "call/params.hpp"
#include "db/db.hpp"

namespace orvo::store::activity {

namespace {

constexpr std::string_view kInsert =
    "INSERT INTO activity_log (workspace_id, user_id, action, data) VALUES (?1, ?2, ?3, ?4)";

void bind_optional_id(db::Stmt& stmt, int index, std::optional<std::uint64_t> id) {
  // lookup_id gives nothing for an id such as 2^63, one past SQLite's largest integer, so the row
  // is still written, only without that id.
  stmt.bind(index, id ? lookup_id(*id) : std::nullopt);
}

}  // namespace

void append(db::Conn& conn, std::optional<std::uint64_t> workspace_id,
            std::optional<std::uint64_t> user_id, std::string_view action,
            const nlohmann::json& data) {
  auto stmt = conn.prepare(kInsert);
  bind_optional_id(stmt, 1, workspace_id);
  bind_optional_id(stmt, 2, user_id);
  stmt.bind(3, action);
  stmt.bind(4, data.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  stmt.run();
}

}  // namespace orvo::store::activity
