#pragma once
// Pieces shared by the message, thread and pin handlers.

#include <nlohmann/json_fwd.hpp>

namespace orvo::db {
class Conn;
}

namespace orvo {

// A soft-deleted message carries its deletion time as text.
bool is_deleted_message(const nlohmann::json& message);

// Sets `attachments` on every message of the array: its claimed files, [] for none.
void attach_files(db::Conn& conn, nlohmann::json& messages);

}  // namespace orvo
