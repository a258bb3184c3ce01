#pragma once
// Pieces shared by the message, thread and pin handlers.

#include <cstdint>
#include <optional>

#include <nlohmann/json_fwd.hpp>

namespace orvo::db {
class Conn;
}

namespace orvo {

// A soft-deleted message carries its deletion time as text.
bool is_deleted_message(const nlohmann::json& message);

// Sets `attachments` on every message of the array: its claimed files, [] for none.
void attach_files(db::Conn& conn, nlohmann::json& messages);

// The stored `workspace_id` column of a channel; nothing when it cannot be read.
std::optional<std::uint64_t> workspace_of_channel(db::Conn& conn,
                                                  std::optional<std::uint64_t> channel_id);

// The stored message `id` (soft-deleted ones included), or nothing when it has no row or its
// channel has none: a deleted channel takes its messages with it. Runs on the locked
// connection; a record that does not parse is an internal failure.
std::optional<nlohmann::json> find_message(db::Conn& conn, std::uint64_t id);

}  // namespace orvo
