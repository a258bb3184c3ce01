#pragma once
// The audit trail: one activity_log row per successful mutation. Writing it never fails the
// request; a failed insert is only logged.

#include <cstdint>
#include <optional>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace orvo::db {
class Conn;
}

namespace orvo {

// Runs on the connection the handler has locked, after its own changes succeeded.
void log_activity_or_warn(db::Conn& conn, std::optional<std::uint64_t> workspace_id,
                          std::optional<std::uint64_t> user_id, std::string_view action,
                          const nlohmann::json& data);

}  // namespace orvo
