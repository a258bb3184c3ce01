#include "domain/attachments.hpp"

#include <algorithm>
#include <array>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "call/params.hpp"
#include "call/rpc_error.hpp"
#include "db/db.hpp"
#include "log/log.hpp"
#include "tables/attachments.hpp"
#include "tables/channels.hpp"
#include "tables/messages.hpp"
#include "tables/stored_records.hpp"
#include "util/file_name.hpp"

namespace orvo {

namespace {

using nlohmann::json;

// The log target of the attachment family, whose rules these are.
constexpr std::string_view kLogTarget = "orvo_roduzoriri_server::handlers::attachment";

std::optional<std::uint64_t> id_member(const json& object, std::string_view key) {
  const json* value = find_member(object, key);
  if (value == nullptr || !is_id_value(*value)) return std::nullopt;
  return value->get<std::uint64_t>();
}

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  std::size_t at = 0;
  while ((at = text.find(from, at)) != std::string::npos) {
    text.replace(at, from.size(), to);
    at += to.size();
  }
}

}  // namespace

RpcError attachment_not_found(std::uint64_t id) {
  return RpcError::not_found(fmt::format("Attachment {} not found", id));
}

void check_attachment_access(db::Conn& conn, const Caller& call_caller,
                             std::uint64_t attachment_id) {
  const auto caller = require_caller(call_caller);
  if (!caller) return;
  json record;
  try {
    const auto text = store::attachments::find_text(conn, attachment_id);
    if (!text) throw attachment_not_found(attachment_id);
    record = parse_stored(*text);
  } catch (const RpcError&) {
    throw;
  } catch (const std::exception&) {
    throw RpcError::internal_from_current(
        fmt::format("reading attachment {} for its access check failed", attachment_id));
  }

  const auto message_id = id_member(record, "message_id");
  if (!message_id) {
    const auto uploaded_by = id_member(record, "uploaded_by");
    if (uploaded_by && *uploaded_by != *caller) {
      throw RpcError::permission_denied(
          fmt::format("Attachment {} is a pending upload owned by another user", attachment_id));
    }
    return;
  }

  std::optional<json> message;
  try {
    // Found even when its channel is gone: the membership rule below then denies.
    message = store::messages::find_row(conn, *message_id);
  } catch (const RpcError&) {
    throw;
  } catch (const std::exception&) {
    throw RpcError::internal_from_current(
        fmt::format("reading message {} of attachment {} failed", *message_id, attachment_id));
  }
  if (!message) {
    throw RpcError::internal(
        {fmt::format("attachment {} references missing message {}", attachment_id, *message_id)});
  }
  const auto channel_id = id_member(*message, "channel_id");
  if (!channel_id) {
    throw RpcError::internal(
        {fmt::format("message {} missing channel_id in data blob", *message_id)});
  }

  // The files of a deleted channel's messages go with it: its old members are members of
  // nothing, like everyone else.
  bool member = false;
  try {
    member = store::channels::is_member(conn, *channel_id, *caller);
  } catch (const std::exception& e) {
    // Unreadable membership denies rather than fails: the caller cannot be shown to belong.
    ORVO_LOG(log::Level::Warn, kLogTarget, "channel membership check failed",
             log::Field("attachment_id", attachment_id), log::Field("error", e.what()));
  }
  if (!member) {
    throw RpcError::permission_denied(
        fmt::format("Not a member of attachment {}'s channel", attachment_id));
  }
}

json fetch_attachments_for_messages(db::Conn& conn, std::span<const std::uint64_t> message_ids) {
  std::vector<store::Attachment> attachments;
  try {
    attachments = store::attachments::of_messages(conn, message_ids);
  } catch (const RpcError&) {
    throw;
  } catch (const std::exception&) {
    throw RpcError::internal_from_current("reading the attachments of messages failed");
  }
  json by_message = json::object();
  for (const auto& attachment : attachments) {
    json record = store::record_json(attachment);
    // Any id value counts, one beyond the record member's range too.
    const auto message_id = id_member(record, "message_id");
    if (!message_id) continue;
    json& list = by_message[std::to_string(*message_id)];
    if (list.is_null()) list = json::array();
    list.push_back(std::move(record));
  }
  return by_message;
}

std::string sanitize_attachment_filename(std::string_view name) {
  // Byte-wise matching is exact for UTF-8: the look-alike slashes are whole three-byte
  // sequences, and no byte below 0x80 occurs inside a multi-byte character.
  static constexpr std::array<std::string_view, 3> kSlashLookAlikes{
      "\xE2\x81\x84",  // U+2044 FRACTION SLASH
      "\xE2\x88\x95",  // U+2215 DIVISION SLASH
      "\xEF\xBC\x8F",  // U+FF0F FULLWIDTH SOLIDUS
  };
  std::string out;
  out.reserve(name.size());
  for (std::size_t i = 0; i < name.size();) {
    const auto byte = static_cast<unsigned char>(name[i]);
    if (byte < 0x20 || byte == 0x7f || byte == '/' || byte == '\\') {
      out += '_';
      ++i;
      continue;
    }
    const auto look_alike =
        std::find_if(kSlashLookAlikes.begin(), kSlashLookAlikes.end(),
                     [&](std::string_view s) { return name.substr(i).starts_with(s); });
    if (look_alike != kSlashLookAlikes.end()) {
      out += '_';
      i += look_alike->size();
      continue;
    }
    out += name[i];
    ++i;
  }
  // Percent-encoded separators and parent steps are neutralised too, in case something decodes
  // the name later; only the all-upper and all-lower spellings are matched ("%2e%2E" stays).
  for (const std::string_view pattern : {"%2F", "%2f", "%5C", "%5c", "%2E%2E", "%2e%2e", ".."}) {
    replace_all(out, pattern, "_");
  }
  const auto first = out.find_first_not_of('.');
  out.erase(0, first == std::string::npos ? out.size() : first);
  // The name becomes a file of its own, and the file system refuses names past 255 bytes.
  return shorten_file_name(out);
}

}  // namespace orvo
