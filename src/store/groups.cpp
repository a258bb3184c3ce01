/*
 * Reads groups by id through the shared record helpers, with get adding only an error for an empty
 * result from find. Since exists selects a constant and not the record, it is also true for a
 * group whose data does not parse.
 */
#include "store/groups.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "call/params.hpp"
#include "call/rpc_error.hpp"
#include "db/db.hpp"
#include "store/stored_records.hpp"

namespace orvo::store::groups {

namespace {

using nlohmann::json;

constexpr std::string_view kSelect = "SELECT data FROM groups WHERE id = ?1";
constexpr std::string_view kExists = "SELECT 1 FROM groups WHERE id = ?1";

}  // namespace

std::optional<json> find(db::Conn& conn, std::uint64_t id) {
  return load_record(conn, kSelect, id);
}

json get(db::Conn& conn, std::uint64_t id) {
  auto group = find(conn, id);
  if (!group) throw RpcError::internal({fmt::format("group {} not found", id)});
  return std::move(*group);
}

bool exists(db::Conn& conn, std::uint64_t id) {
  return row_exists(conn, kExists, id);
}

}  // namespace orvo::store::groups
