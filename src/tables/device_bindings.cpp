/*
 * Looks up and writes one row per device address, keyed by the text net::format_ipv6 makes of it;
 * both functions must format the address the same way to meet on the same row.
 */
#include "tables/device_bindings.hpp"

#include "db/db.hpp"

namespace orvo::store::device_bindings {

namespace {

constexpr std::string_view kSelect = "SELECT user_id FROM device_bindings WHERE ostrale_addr = ?1";
// ?3 fills both times of a new row. The conflict branch leaves out bound_at and device_label, so a
// rebind keeps them.
constexpr std::string_view kUpsert =
    "INSERT INTO device_bindings (ostrale_addr, user_id, device_label, bound_at, last_seen) "
    "VALUES (?1, ?2, NULL, ?3, ?3) ON CONFLICT(ostrale_addr) DO UPDATE SET "
    "user_id   = excluded.user_id, last_seen = excluded.last_seen";

}  // namespace

std::optional<std::int64_t> find_user(db::Conn& conn, const net::Ipv6Bytes& address) {
  auto stmt = conn.prepare(kSelect);
  stmt.bind(1, net::format_ipv6(address));
  if (!stmt.step()) return std::nullopt;
  return stmt.int64(0);
}

void bind(db::Conn& conn, const net::Ipv6Bytes& address, std::int64_t user_id, std::int64_t now) {
  conn.prepare(kUpsert).bind(1, net::format_ipv6(address)).bind(2, user_id).bind(3, now).run();
}

}  // namespace orvo::store::device_bindings
