#pragma once
// Whether the database still takes a write: one row of the one-row readiness_probe table,
// committed through the grouped commit that every call's write goes through, so a file that
// became read-only, a full disk or a failing device shows here as it would to a call.

#include <cstdint>

namespace orvo::db {

class Db;

// Commits `probed_at` (Unix seconds) into the probe row. Blocks until the commit is durable;
// throws what the commit threw (SQLite's message, e.g. "attempt to write a readonly database").
void commit_write_probe(Db& db, std::int64_t probed_at);

}  // namespace orvo::db
