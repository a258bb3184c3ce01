/*
 * Upserts the single row with id 1 through the grouped write, so repeated probes overwrite one
 * timestamp instead of adding rows.
 */
#include "db/write_probe.hpp"

#include "db/db.hpp"

namespace orvo::db {

void commit_write_probe(Db& db, std::int64_t probed_at) {
  db.write([probed_at](Conn& conn) {
    conn.prepare(
            "INSERT INTO readiness_probe (id, probed_at) VALUES (1, ?1) "
            "ON CONFLICT (id) DO UPDATE SET probed_at = excluded.probed_at")
        .bind(1, probed_at)
        .run();
  });
}

}  // namespace orvo::db
