#pragma once
// Attachments as other families need them: the access rule every read and delete of an
// attachment passes, the batch read that puts files onto messages, and the file-name
// sanitiser that turns a client's file name into one path component.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "call/caller.hpp"
#include "call/rpc_error.hpp"

namespace orvo::db {
class Conn;
}

namespace orvo {

// Who may read or delete attachment `attachment_id`; runs on the locked connection and throws
// RpcError:
// - no caller: passes in development mode (without even checking that the attachment
//   exists), otherwise Unauthenticated;
// - no such row (ids above 2^63−1 included): NotFound "Attachment {id} not found";
// - a pending upload: only its uploader, PermissionDenied "Attachment {id} is a pending upload
//   owned by another user" for others (a pending upload without uploader is open to all);
// - a claimed one: members of the message's channel, PermissionDenied "Not a member of
//   attachment {id}'s channel" for others (also when membership cannot be read, and for
//   everyone once the channel has no row);
// - unreadable rows, a missing message or one without channel: Internal.
void check_attachment_access(db::Conn& conn, const Caller& caller, std::uint64_t attachment_id);

// The attachment records of the given messages as stored: an object mapping each message id
// (decimal text) that has attachments to the array of its records, oldest first. Messages
// without attachments have no key; an empty list queries nothing. Records that do not parse or
// lack an integer `message_id` are skipped. Runs on the locked connection; a database failure
// (including a `data` value that is not text) throws RpcError::internal.
nlohmann::json fetch_attachments_for_messages(db::Conn& conn,
                                              std::span<const std::uint64_t> message_ids);

// NotFound "Attachment {id} not found".
RpcError attachment_not_found(std::uint64_t id);

// One path component from a client's file name; may be empty. Separators ("/", "\" and their
// Unicode look-alikes U+2044, U+2215, U+FF0F) and control characters become "_", so do their
// percent-encodings and "..", leading dots are dropped, and a name longer than a file name
// may be is shortened, keeping its extension (shorten_file_name).
std::string sanitize_attachment_filename(std::string_view name);

}  // namespace orvo
