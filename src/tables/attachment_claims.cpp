/*
 * Hands a pending upload over to a message; a NULL message_id column is what makes it pending. The
 * caller reads the record with find_pending, can test it with uploaded_by_other, and passes it on
 * to claim.
 */
#include "tables/attachment_claims.hpp"

#include "call/params.hpp"
#include "db/db.hpp"
#include "tables/stored_records.hpp"

namespace orvo::store::attachment_claims {

namespace {

constexpr std::string_view kPending =
    "SELECT data FROM attachments WHERE id = ?1 AND message_id IS NULL";
constexpr std::string_view kClaim =
    "UPDATE attachments SET message_id = ?1 WHERE id = ?2 AND message_id IS NULL";
constexpr std::string_view kUpdate = "UPDATE attachments SET data = ?1 WHERE id = ?2";

}  // namespace

std::optional<ClaimedAttachment> find_pending(db::Conn& conn, std::int64_t row) {
  auto stored = load_record(conn, kPending, static_cast<std::uint64_t>(row));
  if (!stored) return std::nullopt;
  return read_record<ClaimedAttachment>(std::move(*stored));
}

bool uploaded_by_other(const ClaimedAttachment& attachment, std::uint64_t user) {
  const auto& record = attachment.rest;
  if (!record.is_object()) return false;
  const auto uploader = record.find("uploaded_by");
  // For user 7, a stored 8 gives true, while 7 or the text "7" gives false. is_id_value runs
  // first, so get converts only integers it accepts.
  return uploader != record.end() && uploader->is_number_integer() &&
         !(is_id_value(*uploader) && uploader->get<std::uint64_t>() == user);
}

void claim(db::Conn& conn, std::int64_t row, std::int64_t message_id, ClaimedAttachment record) {
  conn.prepare(kClaim).bind(1, message_id).bind(2, row).run();
  record.message_id = message_id;
  // The column is already set by now, so this update selects by id alone.
  conn.prepare(kUpdate).bind(1, to_stored_text(record_json(record))).bind(2, row).run();
}

}  // namespace orvo::store::attachment_claims
