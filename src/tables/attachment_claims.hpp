#pragma once
// Pending uploads and their claim by a message. Runs on the locked connection and throws
// database failures; an id beyond SQLite's range names no row.
//
// Records that do not parse: a pending upload read by id is Internal.

#include <cstdint>
#include <optional>
#include <tuple>

#include <nlohmann/json.hpp>

#include "tables/record.hpp"

namespace orvo::db {
class Conn;
}

namespace orvo::store {

// An upload's stored record, as far as claiming it goes.
struct ClaimedAttachment {
  std::optional<std::int64_t> message_id;
  nlohmann::json rest = nlohmann::json::object();

  static constexpr auto members() {
    return std::make_tuple(member("message_id", &ClaimedAttachment::message_id));
  }
};

}  // namespace orvo::store

namespace orvo::store::attachment_claims {

// The upload's record while no message has claimed it; nothing once one has, or without a row.
std::optional<ClaimedAttachment> find_pending(db::Conn& conn, std::int64_t row);

// Whether the record names an uploader, as a JSON integer, other than `user`. An upload whose
// record names none (made without a caller) may be claimed by anyone.
bool uploaded_by_other(const ClaimedAttachment& attachment, std::uint64_t user);

// Gives the pending upload to the message, in its column and its record (`record`, as
// find_pending read it in the same unit, with the message as its `message_id`).
void claim(db::Conn& conn, std::int64_t row, std::int64_t message_id, ClaimedAttachment record);

}  // namespace orvo::store::attachment_claims
