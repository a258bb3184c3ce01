#include "tables/user_ids.hpp"

#include "call/params.hpp"
#include "db/db.hpp"

namespace orvo::store {

std::vector<std::uint64_t> read_user_ids(db::Conn& conn, std::string_view sql, std::uint64_t key) {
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

}  // namespace orvo::store
