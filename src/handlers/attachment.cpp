// Attachments: files uploaded as pending blobs, claimed later by message.send, read back and
// deleted under one access rule. An upload's blob is on disk before its row commits, and every
// failure after the insert removes both.

#include <array>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "call/params.hpp"
#include "call/rpc_error.hpp"
#include "db/db.hpp"
#include "domain/activity.hpp"
#include "domain/attachments.hpp"
#include "handlers/families.hpp"
#include "handlers/file_work.hpp"
#include "handlers/write_unit.hpp"
#include "log/log.hpp"
#include "state/app_state.hpp"
#include "tables/attachments.hpp"
#include "util/base64.hpp"
#include "util/echoed_text.hpp"
#include "util/time.hpp"
#include "validation/text_types.hpp"

namespace orvo::handlers {

namespace {

using nlohmann::json;

constexpr std::string_view kLogTarget = "orvo_roduzoriri_server::handlers::attachment";

// Unclaimed uploads are kept for a day before the cleanup takes them: without a cap, one caller
// could fill the disk with them.
constexpr std::int64_t kMaxPendingFiles = 50;
constexpr std::int64_t kMaxPendingBytes = std::int64_t{256} * 1024 * 1024;

const std::string kRemovedMessageId =
    "attachment.upload no longer accepts message_id — upload first, then claim via "
    "message.send(attachment_ids: [..])";

std::uint64_t attachment_id_param(const json& params) {
  const json* value = find_member(params, "id");
  if (value == nullptr || !is_id_value(*value)) {
    throw RpcError::invalid_field("id is required", "id", "missing_or_wrong_type");
  }
  return value->get<std::uint64_t>();
}

// Where an upload's blob is: staged, then placed in the directory its row id names.
struct UploadedBlob {
  std::string path;
  std::int64_t id = 0;
  std::string row_dir;  // empty until the row has its id
};

// Removes what a failed upload left in the store, once: the blob and the row's own directory.
// Its own failure changes nothing about the answer.
void roll_back_blob(AppState& state, UploadedBlob& blob) {
  if (blob.path.empty()) return;
  try {
    state.storage->discard(blob.path);
    if (!blob.row_dir.empty()) state.storage->remove_empty_directory(blob.row_dir);
  } catch (const std::exception& e) {
    ORVO_LOG(log::Level::Warn, kLogTarget, "attachment.upload: roll-back of the blob failed",
             log::Field("attachment_id", blob.id), log::Field("storage_path", blob.path),
             log::Field("error", e.what()));
  }
  blob.path.clear();
}

// attachment.upload's input, checked before the database is touched.
struct Upload {
  std::optional<std::uint64_t> uploader;  // stored in the record, compared with callers later
  std::string filename;
  std::string sanitized;  // the blob's file name
  std::string mime_type;
  std::uint64_t workspace_id;
  std::string bytes;
};

Upload read_upload(const json& params, const Caller& caller) {
  if (find_member(params, "message_id") != nullptr) {
    throw RpcError::invalid_field(kRemovedMessageId, "message_id", "removed_post_b5");
  }
  Upload upload;
  upload.uploader = require_caller(caller);
  const json* filename = find_member(params, "filename");
  if (filename == nullptr || !filename->is_string()) {
    throw RpcError::invalid_field("filename is required and must be a string", "filename",
                                  "missing_or_wrong_type");
  }
  const json* data = find_member(params, "data");
  if (data == nullptr || !data->is_string()) {
    throw RpcError::invalid_field("data (base64) is required and must be a string", "data",
                                  "missing_or_wrong_type");
  }
  const json* mime = find_member(params, "mime_type");
  upload.mime_type =
      mime != nullptr && mime->is_string() ? mime->get<std::string>() : "application/octet-stream";
  upload.workspace_id = optional_id(params, "workspace_id").value_or(0);
  // The workspace id goes into the stored record and the blob path.
  storable_id(upload.workspace_id, "workspace_id");
  try {
    upload.bytes = base64_decode(data->get_ref<const std::string&>());
  } catch (const Base64Error& e) {
    throw RpcError::invalid_field(fmt::format("data is not valid base64: {}", e.what()), "data",
                                  "invalid_base64");
  }
  validate_attachment_size(upload.bytes.size());
  const auto& given = filename->get_ref<const std::string&>();
  // The record keeps the name to show back, and answers with it.
  upload.filename = echoed(given);
  upload.sanitized = sanitize_attachment_filename(given);
  if (upload.sanitized.empty()) {
    throw RpcError::invalid_field("filename is empty after sanitisation", "filename",
                                  "all_characters_stripped");
  }
  return upload;
}

// Read inside the unit that adds the row, so that concurrent uploads cannot pass it together.
void check_pending_room(db::Conn& conn, const Upload& upload) {
  const auto usage = store::attachments::pending_usage(conn, upload.uploader);
  const auto size = static_cast<std::int64_t>(upload.bytes.size());
  if (usage.files < kMaxPendingFiles && usage.bytes + size <= kMaxPendingBytes) return;
  throw RpcError::validation(fmt::format("too many pending uploads (at most {} files and {} MiB)",
                                         kMaxPendingFiles, kMaxPendingBytes / (1024 * 1024)),
                             json{{"field", "data"},
                                  {"reason", "too_many_pending"},
                                  {"max_files", kMaxPendingFiles},
                                  {"max_bytes", kMaxPendingBytes}});
}

// Adds the pending row and moves the staged blob into place, on the writer.
json add_pending_row(AppState& state, db::Conn& conn, const Upload& upload, const std::string& now,
                     UploadedBlob& blob) {
  try {
    blob.id = store::attachments::add_pending_row(conn, now);
  } catch (const std::exception&) {
    throw RpcError::internal_from_current("inserting the attachment row failed");
  }
  blob.row_dir = fmt::format("attachments/{}/{}", upload.workspace_id, blob.id);
  const std::string storage_path = fmt::format("{}/{}", blob.row_dir, upload.sanitized);
  try {
    state.storage->place(blob.path, storage_path);
    blob.path = storage_path;
  } catch (const std::exception&) {
    throw RpcError::internal_from_current("storing the attachment blob failed");
  }
  store::Attachment record;
  record.id = blob.id;
  record.message_id = store::kNull;
  // A settled caller's id is a row id, and the workspace id was checked to be storable.
  if (upload.uploader) {
    record.uploaded_by = static_cast<std::int64_t>(*upload.uploader);
  } else {
    record.uploaded_by = store::kNull;
  }
  record.workspace_id = static_cast<std::int64_t>(upload.workspace_id);
  record.filename = upload.filename;
  record.mime_type = upload.mime_type;
  record.size_bytes = static_cast<std::int64_t>(upload.bytes.size());
  record.storage_path = storage_path;
  record.created_at = now;
  try {
    store::attachments::save(conn, static_cast<std::uint64_t>(blob.id), record);
  } catch (const std::exception&) {
    throw RpcError::internal_from_current("storing the attachment record failed");
  }
  return store::record_json(record);
}

Async<HandlerResult> attachment_upload(AppState& state, json params, const CallContext& call) {
  const Upload upload = read_upload(params, call.caller);
  const std::string now = utc_now_text();

  // The bytes reach the disk before the unit, so the writer, and every call grouped with this
  // one, waits only for the blob's rename into the directory its row id names. That rename is
  // flushed before the row commits: a committed row always has its blob, and a crash before the
  // commit leaves no row behind.
  UploadedBlob blob;
  try {
    blob.path = co_await on_file_pool(state, [&] { return state.storage->stage(upload.bytes); });
  } catch (const std::exception&) {
    throw RpcError::internal_from_current("storing the attachment blob failed");
  }
  try {
    co_return co_await write_unit(state, call, [&](db::Conn& conn) {
      check_pending_room(conn, upload);
      try {
        return add_pending_row(state, conn, upload, now, blob);
      } catch (...) {
        // Still on the writer: no later upload can have been given this row id, and with it
        // this directory, yet.
        roll_back_blob(state, blob);
        throw;
      }
    });
  } catch (const RpcError&) {
    roll_back_blob(state, blob);
    throw;
  } catch (const std::exception&) {
    // The commit itself failed: the row is gone, so the blob must go too.
    const RpcError error = RpcError::internal_from_current("storing the attachment record failed");
    roll_back_blob(state, blob);
    throw error;
  }
}

Async<HandlerResult> attachment_get(AppState& state, json params, const CallContext& call) {
  const std::uint64_t id = attachment_id_param(params);
  std::optional<store::Attachment> attachment;
  {
    auto conn = state.db->read();
    check_attachment_access(*conn, call.caller, id);
    try {
      attachment = store::attachments::find(*conn, id);
    } catch (const RpcError&) {
      throw;  // a record that does not parse
    } catch (const std::exception&) {
      throw RpcError::internal_from_current(fmt::format("reading attachment {} failed", id));
    }
  }
  if (!attachment) throw attachment_not_found(id);
  json record = store::record_json(*attachment);

  const json* include = find_member(params, "include_data");
  const bool include_data = include != nullptr && include->is_boolean() && include->get<bool>();
  if (include_data && attachment->storage_path) {
    std::string bytes;
    try {
      bytes = co_await on_file_pool(state,
                                    [&] { return state.storage->get(*attachment->storage_path); });
    } catch (const std::exception&) {
      throw RpcError::internal_from_current(
          fmt::format("reading the blob of attachment {} failed", id));
    }
    record["data"] = base64_encode(bytes);
  }
  co_return record;
}

Async<HandlerResult> attachment_delete(AppState& state, json params, const CallContext& call) {
  const std::uint64_t id = attachment_id_param(params);
  std::optional<std::string> blob;
  int removed = 0;
  co_await write_unit(state, call, [&](db::Conn& conn) {
    check_attachment_access(conn, call.caller, id);
    // Without a readable path the row still goes; only the blob is left behind.
    try {
      if (const auto attachment = store::attachments::find(conn, id)) {
        blob = attachment->storage_path;
      }
    } catch (const std::exception&) {
      blob.reset();
    }
    try {
      removed = store::attachments::remove(conn, id);
    } catch (const std::exception&) {
      throw RpcError::internal_from_current(fmt::format("deleting attachment {} failed", id));
    }
    log_activity_or_warn(conn, std::nullopt, call.caller.user_id, "attachment.delete",
                         {{"affected", removed}, {"id", id}});
  });
  if (blob) {
    try {
      co_await on_file_pool(state, [&] { state.storage->remove(*blob); });
    } catch (const std::exception& e) {
      // The row is gone, so nothing would ever retry this; the operator has the log line.
      ORVO_LOG(log::Level::Warn, kLogTarget, "attachment.delete: blob removal failed",
               log::Field("attachment_id", id), log::Field("storage_path", *blob),
               log::Field("error", e.what()));
    }
  }
  co_return json{{"deleted", removed > 0}};
}

constexpr std::array kMethods{
    Method{"attachment.upload", attachment_upload,
           "Stores a file as a pending upload of the caller; message.send claims it."},
    Method{"attachment.get", attachment_get,
           "One attachment, with its bytes when include_data is true."}
        .limited_as(RateClass::Read)
        .only_reads(),
    Method{"attachment.delete", attachment_delete,
           "Deletes an attachment row and its file, under the same access rule as attachment.get."},
};

}  // namespace

std::span<const Method> attachment_methods() {
  return kMethods;
}

}  // namespace orvo::handlers
