// Attachments: files uploaded as pending blobs, claimed later by message.send, read back and
// deleted under one access rule. Uploads write their blob while holding the database lock, so a
// row and its blob appear together; every failure after the insert removes both.

#include "handlers/attachment.hpp"

#include <algorithm>
#include <array>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app_state.hpp"
#include "db/db.hpp"
#include "db/transaction.hpp"
#include "handlers/activity.hpp"
#include "handlers/channel_access.hpp"
#include "handlers/stored_records.hpp"
#include "log/log.hpp"
#include "permissions/permissions.hpp"
#include "rpc/params.hpp"
#include "rpc/rpc_error.hpp"
#include "util/base64.hpp"
#include "util/file_name.hpp"
#include "util/time.hpp"
#include "validation/text_types.hpp"

namespace orvo {

namespace {

using nlohmann::json;

constexpr std::string_view kLogTarget = "orvo_roduzoriri_server::handlers::attachment";

constexpr std::string_view kSelectAttachment = "SELECT data FROM attachments WHERE id = ?1";
constexpr std::string_view kSelectMessage = "SELECT data FROM messages WHERE id = ?1";
constexpr std::string_view kInsert =
    "INSERT INTO attachments (message_id, data, created_at) VALUES (NULL, ?1, ?2)";
constexpr std::string_view kUpdateData = "UPDATE attachments SET data = ?1 WHERE id = ?2";
constexpr std::string_view kDelete = "DELETE FROM attachments WHERE id = ?1";

// SQLite allows 32766 variables per statement; a page of messages stays far below that in
// chunks of this size. Chunks are padded to a power of two (repeating an id, which IN ignores),
// so the statement cache holds at most ten shapes of this query.
constexpr std::size_t kIdsPerStatement = 512;

const json* member(const json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  const auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

std::optional<std::uint64_t> id_member(const json& object, std::string_view key) {
  const json* value = member(object, key);
  if (value == nullptr || !is_id_value(*value)) return std::nullopt;
  return value->get<std::uint64_t>();
}

RpcError attachment_not_found(std::uint64_t id) {
  return RpcError::not_found(fmt::format("Attachment {} not found", id));
}

// The stored record text of attachment `id`, or nothing without a row.
std::optional<std::string> select_attachment_text(db::Conn& conn, std::uint64_t id) {
  const auto row = lookup_id(id);
  if (!row) return std::nullopt;
  auto stmt = conn.prepare(kSelectAttachment);
  stmt.bind(1, *row);
  if (!stmt.step()) return std::nullopt;
  return stmt.text(0);
}

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  std::size_t at = 0;
  while ((at = text.find(from, at)) != std::string::npos) {
    text.replace(at, from.size(), to);
    at += to.size();
  }
}

std::string in_clause_sql(std::size_t placeholders) {
  std::string sql = "SELECT data, typeof(data) FROM attachments WHERE message_id IN (";
  for (std::size_t i = 1; i <= placeholders; ++i) {
    if (i > 1) sql += ',';
    sql += '?';
    sql += std::to_string(i);
  }
  // The id breaks ties between rows created within the same second, so the order is stable.
  sql += ") ORDER BY created_at, id";
  return sql;
}

}  // namespace

void check_attachment_access(db::Conn& conn, const Caller& call_caller,
                             std::uint64_t attachment_id) {
  const auto caller = require_caller(call_caller);
  if (!caller) return;
  json record;
  try {
    const auto text = select_attachment_text(conn, attachment_id);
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
    const auto row = lookup_id(*message_id);
    if (row) message = load_record(conn, kSelectMessage, *row);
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
    member = is_channel_member(conn, *channel_id, *caller);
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
  json by_message = json::object();
  // Each message id goes into exactly one statement, so the records of one message come from
  // one ORDER BY and keep the order a single query would give them.
  std::vector<std::int64_t> ids;
  ids.reserve(message_ids.size());
  for (const auto id : message_ids) {
    if (const auto row = lookup_id(id)) ids.push_back(*row);
  }
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());

  try {
    for (std::size_t start = 0; start < ids.size(); start += kIdsPerStatement) {
      const std::size_t count = std::min(kIdsPerStatement, ids.size() - start);
      std::size_t placeholders = 1;
      while (placeholders < count) placeholders *= 2;
      auto stmt = conn.prepare(in_clause_sql(placeholders));
      for (std::size_t i = 0; i < placeholders; ++i) {
        stmt.bind(static_cast<int>(i + 1), ids[start + std::min(i, count - 1)]);
      }
      while (stmt.step()) {
        if (stmt.text(1) != "text") {
          throw RpcError::internal({"attachments.data holds a " + stmt.text(1) + " value"});
        }
        json record = json::parse(stmt.text(0), nullptr, false);
        if (record.is_discarded()) continue;
        const auto message_id = id_member(record, "message_id");
        if (!message_id) continue;
        json& list = by_message[std::to_string(*message_id)];
        if (list.is_null()) list = json::array();
        list.push_back(std::move(record));
      }
    }
  } catch (const RpcError&) {
    throw;
  } catch (const std::exception&) {
    throw RpcError::internal_from_current("reading the attachments of messages failed");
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

namespace handlers {

namespace {

const std::string kRemovedMessageId =
    "attachment.upload no longer accepts message_id — upload first, then claim via "
    "message.send(attachment_ids: [..])";

std::uint64_t attachment_id_param(const json& params) {
  const json* value = member(params, "id");
  if (value == nullptr || !is_id_value(*value)) {
    throw RpcError::invalid_field("id is required", "id", "missing_or_wrong_type");
  }
  return value->get<std::uint64_t>();
}

// Removes the row of a failed upload; its own failure changes nothing about the answer.
void roll_back_blob(AppState& state, std::int64_t id, const std::string& storage_path) {
  try {
    state.storage->remove(storage_path);
  } catch (const std::exception& e) {
    ORVO_LOG(log::Level::Warn, kLogTarget, "attachment.upload: roll-back of the blob failed",
             log::Field("attachment_id", id), log::Field("storage_path", storage_path),
             log::Field("error", e.what()));
  }
}

json attachment_upload(AppState& state, json params, const CallContext& call) {
  if (member(params, "message_id") != nullptr) {
    throw RpcError::invalid_field(kRemovedMessageId, "message_id", "removed_post_b5");
  }
  // The uploader is stored in the record and compared with callers later.
  const auto caller = require_caller(call.caller);

  const json* filename = member(params, "filename");
  if (filename == nullptr || !filename->is_string()) {
    throw RpcError::invalid_field("filename is required and must be a string", "filename",
                                  "missing_or_wrong_type");
  }
  const json* data = member(params, "data");
  if (data == nullptr || !data->is_string()) {
    throw RpcError::invalid_field("data (base64) is required and must be a string", "data",
                                  "missing_or_wrong_type");
  }
  const json* mime = member(params, "mime_type");
  const std::string mime_type =
      mime != nullptr && mime->is_string() ? mime->get<std::string>() : "application/octet-stream";
  const std::uint64_t workspace_id = optional_id(params, "workspace_id").value_or(0);
  // The workspace id goes into the stored record and the blob path.
  storable_id(workspace_id, "workspace_id");

  std::string bytes;
  try {
    bytes = base64_decode(data->get_ref<const std::string&>());
  } catch (const Base64Error& e) {
    throw RpcError::invalid_field(fmt::format("data is not valid base64: {}", e.what()), "data",
                                  "invalid_base64");
  }
  validate_attachment_size(bytes.size());
  const std::string now = utc_now_text();
  const std::string& name = filename->get_ref<const std::string&>();

  // Held across the blob write: a concurrent reader never sees a row whose blob is missing.
  // One transaction, so that a crash before the record is written leaves no row behind; an
  // early return or throw rolls it back.
  auto conn = state.db->lock();
  db::Transaction transaction(*conn);
  std::int64_t id = 0;
  try {
    conn->prepare(kInsert).bind(1, std::string_view()).bind(2, now).run();
    id = conn->last_insert_rowid();
  } catch (const std::exception&) {
    throw RpcError::internal_from_current("inserting the attachment row failed");
  }

  const std::string sanitized = sanitize_attachment_filename(name);
  if (sanitized.empty()) {
    throw RpcError::invalid_field("filename is empty after sanitisation", "filename",
                                  "all_characters_stripped");
  }

  const std::string storage_path = fmt::format("attachments/{}/{}/{}", workspace_id, id, sanitized);
  try {
    state.storage->put(storage_path, bytes);
  } catch (const std::exception&) {
    const RpcError error = RpcError::internal_from_current("storing the attachment blob failed");
    // A write that failed half-way may have left a partial file.
    roll_back_blob(state, id, storage_path);
    throw error;
  }

  const json record{{"id", id},
                    {"message_id", nullptr},
                    {"uploaded_by", caller ? json(*caller) : json(nullptr)},
                    {"workspace_id", workspace_id},
                    {"filename", name},
                    {"mime_type", mime_type},
                    {"size_bytes", bytes.size()},
                    {"storage_path", storage_path},
                    {"created_at", now}};
  try {
    conn->prepare(kUpdateData).bind(1, to_stored_text(record)).bind(2, id).run();
    transaction.commit();
  } catch (const std::exception&) {
    const RpcError error = RpcError::internal_from_current("storing the attachment record failed");
    roll_back_blob(state, id, storage_path);
    throw error;
  }
  return record;
}

json attachment_get(AppState& state, json params, const CallContext& call) {
  const std::uint64_t id = attachment_id_param(params);
  std::optional<std::string> text;
  {
    auto conn = state.db->lock();
    check_attachment_access(*conn, call.caller, id);
    try {
      text = select_attachment_text(*conn, id);
    } catch (const std::exception&) {
      throw RpcError::internal_from_current(fmt::format("reading attachment {} failed", id));
    }
  }
  if (!text) throw attachment_not_found(id);
  json record = parse_stored(*text);

  const json* include = member(params, "include_data");
  const bool include_data = include != nullptr && include->is_boolean() && include->get<bool>();
  const json* path = member(record, "storage_path");
  if (include_data && path != nullptr && path->is_string()) {
    std::string bytes;
    try {
      bytes = state.storage->get(path->get_ref<const std::string&>());
    } catch (const std::exception&) {
      throw RpcError::internal_from_current(
          fmt::format("reading the blob of attachment {} failed", id));
    }
    record["data"] = base64_encode(bytes);
  }
  return record;
}

json attachment_delete(AppState& state, json params, const CallContext& call) {
  const std::uint64_t id = attachment_id_param(params);
  std::optional<std::string> blob;
  int removed = 0;
  {
    auto conn = state.db->lock();
    check_attachment_access(*conn, call.caller, id);
    const auto row = lookup_id(id);
    if (row) {
      // Without a readable path the row still goes; only the blob is left behind.
      try {
        if (const auto text = select_attachment_text(*conn, id)) {
          const json record = json::parse(*text, nullptr, false);
          const json* path = member(record, "storage_path");
          if (path != nullptr && path->is_string()) blob = path->get<std::string>();
        }
      } catch (const std::exception&) {
        blob.reset();
      }
      try {
        conn->prepare(kDelete).bind(1, *row).run();
        removed = conn->changes();
      } catch (const std::exception&) {
        throw RpcError::internal_from_current(fmt::format("deleting attachment {} failed", id));
      }
    }
    log_activity_or_warn(*conn, std::nullopt, call.caller.user_id, "attachment.delete",
                         {{"affected", removed}, {"id", id}});
  }
  if (blob) {
    try {
      state.storage->remove(*blob);
    } catch (const std::exception& e) {
      // The row is gone, so nothing would ever retry this; the operator has the log line.
      ORVO_LOG(log::Level::Warn, kLogTarget, "attachment.delete: blob removal failed",
               log::Field("attachment_id", id), log::Field("storage_path", *blob),
               log::Field("error", e.what()));
    }
  }
  return {{"deleted", removed > 0}};
}

constexpr std::array kMethods{
    Method{"attachment.upload", attachment_upload},
    Method{"attachment.get", attachment_get},
    Method{"attachment.delete", attachment_delete},
};

}  // namespace

std::span<const Method> attachment_methods() {
  return kMethods;
}

}  // namespace handlers

}  // namespace orvo
