#pragma once
// Attachments: pending uploads and the files messages have claimed. Every operation runs on the
// locked connection and throws database failures unless it says otherwise; an id beyond
// SQLite's range names no row.
//
// Records that do not parse: `find_text` hands out the stored text, for readers that say
// themselves what an unparsable one means; `find` throws Internal "stored record is not valid
// JSON"; `find_pending` reads one as null (Unparsable::AsNull), a record that names nothing;
// `of_messages` leaves them out (Unparsable::Skip).

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

#include "tables/record.hpp"

namespace orvo::db {
class Conn;
}

namespace orvo::store {

struct Attachment {
  std::optional<std::int64_t> id;
  Nullable<std::int64_t> message_id;
  Nullable<std::int64_t> uploaded_by;
  std::optional<std::int64_t> workspace_id;
  std::optional<std::string> filename;
  std::optional<std::string> mime_type;
  std::optional<std::int64_t> size_bytes;
  std::optional<std::string> storage_path;
  std::optional<std::string> created_at;
  nlohmann::json rest = nlohmann::json::object();

  static constexpr auto members() {
    using R = Attachment;
    return std::make_tuple(
        member("id", &R::id), member("message_id", &R::message_id),
        member("uploaded_by", &R::uploaded_by), member("workspace_id", &R::workspace_id),
        member("filename", &R::filename), member("mime_type", &R::mime_type),
        member("size_bytes", &R::size_bytes), member("storage_path", &R::storage_path),
        member("created_at", &R::created_at));
  }
};

}  // namespace orvo::store

namespace orvo::store::attachments {

// The stored record text of the attachment, or nothing without a row.
std::optional<std::string> find_text(db::Conn& conn, std::uint64_t id);

// The stored attachment, or nothing without a row.
std::optional<Attachment> find(db::Conn& conn, std::uint64_t id);

// The attachments of the given messages, those of each message oldest first (by `created_at`,
// then id); an empty list queries nothing. A `data` value that is not text throws Internal
// "attachments.data holds a {type} value".
std::vector<Attachment> of_messages(db::Conn& conn, std::span<const std::uint64_t> message_ids);

// Inserts the row of a new pending upload with an empty record and returns its id; `save` gives
// it its record within the same unit.
std::int64_t add_pending_row(db::Conn& conn, const std::string& created_at);

// Stores `record` as row `id`'s. A missing row is left missing.
void save(db::Conn& conn, std::uint64_t id, const Attachment& record);

// Deletes the row; how many rows went (0 or 1).
int remove(db::Conn& conn, std::uint64_t id);

// What one uploader holds in uploads that no message has claimed yet.
struct PendingUsage {
  std::int64_t files = 0;
  std::int64_t bytes = 0;
};

// The pending uploads whose record names `uploader` as `uploaded_by`; nothing names the uploads
// made without a caller (and those whose record does not parse).
PendingUsage pending_usage(db::Conn& conn, std::optional<std::uint64_t> uploader);

// The integer ids of the pending rows whose `created_at` column is before `cutoff` (UTC text),
// in no particular order.
std::vector<std::int64_t> pending_before(db::Conn& conn, const std::string& cutoff);

// The attachment while no message has claimed it, or nothing (claimed, or no row).
std::optional<Attachment> find_pending(db::Conn& conn, std::int64_t id);

// Deletes the row while no message has claimed it; how many rows went (0 or 1).
int remove_pending(db::Conn& conn, std::int64_t id);

}  // namespace orvo::store::attachments
