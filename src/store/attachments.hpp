#pragma once
// Attachments read one at a time. Runs on the locked connection and throws database failures;
// an id beyond SQLite's range names no row.
//
// Records that do not parse: this store hands out the stored text; each reader says what an
// unparsable one means for its answer.

#include <cstdint>
#include <optional>
#include <string>

namespace orvo::db {
class Conn;
}

namespace orvo::store::attachments {

// The stored record text of the attachment, or nothing without a row.
std::optional<std::string> find_text(db::Conn& conn, std::uint64_t id);

// What one uploader holds in uploads that no message has claimed yet.
struct PendingUsage {
  std::int64_t files = 0;
  std::int64_t bytes = 0;
};

// The pending uploads whose record names `uploader` as `uploaded_by`; nothing names the uploads
// made without a caller (and those whose record does not parse).
PendingUsage pending_usage(db::Conn& conn, std::optional<std::uint64_t> uploader);

}  // namespace orvo::store::attachments
