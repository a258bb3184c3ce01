/*
 * Reads user records one at a time by id, or several in one call. The single look-ups share
 * load_record and fail on a record that does not parse, while gather parses rows itself so that
 * one bad record does not cost the caller the others.
 */
#include "store/users.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "call/params.hpp"
#include "db/db.hpp"
#include "store/stored_records.hpp"

namespace orvo::store::users {

namespace {

using nlohmann::json;

constexpr std::string_view kSelect = "SELECT data FROM users WHERE id = ?1";
constexpr std::string_view kExists = "SELECT 1 FROM users WHERE id = ?1";

}  // namespace

RpcError not_found(std::uint64_t id) {
  return RpcError::not_found(fmt::format("User {} not found", id));
}

std::optional<json> find(db::Conn& conn, std::uint64_t id) {
  return load_record(conn, kSelect, id);
}

json get(db::Conn& conn, std::uint64_t id) {
  auto user = find(conn, id);
  if (!user) throw not_found(id);
  return std::move(*user);
}

bool exists(db::Conn& conn, std::uint64_t id) {
  return row_exists(conn, kExists, id);
}

// A repeated id gives a repeated record: for {3, 9, 3} with no row 9, the result holds user 3
// twice.
json gather(db::Conn& conn, const std::vector<std::int64_t>& rows) {
  json users = json::array();
  for (const auto row : rows) {
    auto stmt = conn.prepare(kSelect);
    stmt.bind(1, row);
    if (!stmt.step()) continue;
    if (auto user = parse_record(stmt.text(0), Unparsable::Skip)) users.push_back(std::move(*user));
  }
  return users;
}

}  // namespace orvo::store::users
