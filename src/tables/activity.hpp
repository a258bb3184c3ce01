#pragma once
// The audit trail: one `activity_log` row per successful mutation. Runs on the locked
// connection and throws database failures; the trail is only ever appended to here, so no
// record is read and none can fail to parse.

#include <cstdint>
#include <optional>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace orvo::db {
class Conn;
}

namespace orvo::store::activity {

// Appends a row. An id that is absent or beyond SQLite's range is stored as NULL; `data` is
// stored as compact JSON in its own key order, invalid UTF-8 replaced.
void append(db::Conn& conn, std::optional<std::uint64_t> workspace_id,
            std::optional<std::uint64_t> user_id, std::string_view action,
            const nlohmann::json& data);

}  // namespace orvo::store::activity
