// Documents: titled Markdown bodies in the blob store, with metadata rows and shares.

#include <array>

#include <fmt/format.h>

#include "call/params.hpp"
#include "call/rpc_error.hpp"
#include "domain/activity.hpp"
#include "domain/channel_access.hpp"
#include "handlers/families.hpp"
#include "log/log.hpp"
#include "permissions/permissions.hpp"
#include "state/app_state.hpp"
#include "storage/storage.hpp"
#include "store/documents.hpp"
#include "store/stored_records.hpp"
#include "store/workspaces.hpp"
#include "util/time.hpp"
#include "util/unicode.hpp"
#include "validation/records.hpp"

namespace orvo::handlers {

namespace {

using nlohmann::json;

// data starts out empty because the record contains the row's own id, which exists only after the
// insert; kUpdateData fills it in later in the same transaction.
constexpr std::string_view kInsert =
    "INSERT INTO documents (workspace_id, data, created_at) VALUES (?1, ?2, ?3)";
// Replaces the whole record, so a caller must bind a complete one: a key left out of the JSON is
// lost.
constexpr std::string_view kUpdateData = "UPDATE documents SET data = ?1 WHERE id = ?2";
// Newest first. Deleted documents come back too, since their mark lives inside the JSON;
// document_list drops them.
constexpr std::string_view kList =
    "SELECT data FROM documents WHERE workspace_id = ?1 ORDER BY created_at DESC";
// On a unique-key conflict SQLite removes the old row and inserts this one, so nothing from the
// earlier share is merged in.
constexpr std::string_view kShare =
    "INSERT OR REPLACE INTO document_collaborators (document_id, user_id, data) VALUES (?1, ?2, "
    "?3)";

// Yields nothing when the key is absent or not a string. document_get then leaves out "content",
// and document_update writes no body.
std::optional<std::string> storage_path_of(const json& document) {
  const auto path = document.find("storage_path");
  if (path == document.end() || !path->is_string()) return std::nullopt;
  return path->get<std::string>();
}

// Dev-mode callers pass without a lookup. For the others a failed lookup is logged and becomes an
// internal error, while a plain "no" becomes permission denied, so a database fault never reads as
// a missing membership.
void require_workspace_member(db::Conn& conn, const Caller& call_caller, std::uint64_t workspace) {
  if (call_caller.dev_mode) return;
  const auto caller = require_caller(call_caller);
  bool member = false;
  try {
    member = store::workspaces::has_member(conn, workspace, *caller);
  } catch (const std::exception& e) {
    ORVO_LOG(log::Level::Error, "orvo_roduzoriri_server::handlers::document",
             "document.create: workspace_members lookup failed",
             log::Field("workspace_id", workspace), log::Field("caller_id", *caller),
             log::Field("error", e.what()));
    throw RpcError::internal(e);
  }
  if (!member) {
    throw RpcError::permission_denied(fmt::format("Not a member of workspace {}", workspace));
  }
}

// The write callback inserts the row, names the body after its id, stores the body and then fills
// in the record. A database rollback does not reach the blob store, so the outer catch has to
// remove the body by hand.
HandlerResult document_create(AppState& state, json params, const CallContext& call) {
  const auto input = parse_input<DocumentCreate>(std::move(params));
  const std::int64_t workspace_row = storable_id(input.workspace_id, "workspace_id");
  // The creator is the caller; the parameter names one only when there is no caller.
  const auto creator = call.caller.user_id ? call.caller.user_id : input.created_by;
  // With a caller present created_by is ignored altogether, so it is not checked either.
  if (!call.caller.user_id && creator) storable_id(*creator, "created_by");
  if (input.channel_id) storable_id(*input.channel_id, "channel_id");
  // Missing content still stores an empty body, so a new document has something at its
  // storage_path.
  const std::string body = input.content ? input.content->value : "";

  // Row, body and record succeed or fail together: no document without its body or record.
  std::string path;
  try {
    return state.db->write([&](db::Conn& conn) {
      require_workspace_member(conn, call.caller, input.workspace_id);
      // One reading of the clock serves the column and both record fields, so created_at and
      // updated_at are equal on a new document.
      const std::string now = utc_now_text();
      conn.prepare(kInsert).bind(1, workspace_row).bind(2, std::string_view()).bind(3, now).run();
      // Must be read before anything else inserts on this connection, as SQLite reports only the
      // latest insert.
      const std::int64_t id = conn.last_insert_rowid();
      // Workspace 7 and row 42 give "documents/7/42.md". The path is set before the put, so the
      // cleanup below also covers a put that fails halfway.
      path = fmt::format("documents/{}/{}.md", input.workspace_id, id);
      try {
        state.storage->put(path, body);
      } catch (const std::exception& e) {
        throw RpcError::internal(e);
      }
      // This is the shape that the other handlers load and return. A null deleted_at marks the
      // document as live for document_list.
      const json record{{"id", id},
                        {"workspace_id", input.workspace_id},
                        {"channel_id", input.channel_id ? json(*input.channel_id) : json(nullptr)},
                        {"title", input.title.value},
                        {"storage_path", path},
                        {"created_by", creator ? json(*creator) : json(nullptr)},
                        {"created_at", now},
                        {"updated_at", now},
                        {"deleted_at", nullptr}};
      conn.prepare(kUpdateData).bind(1, to_stored_text(record)).bind(2, id).run();
      // The entry carries the caller's id, not the creator's: without a caller it names no user,
      // even if created_by was given.
      log_activity_or_warn(
          conn, input.workspace_id, call.caller.user_id, "document.create",
          {{"channel_id", record["channel_id"]}, {"id", id}, {"title", input.title.value}});
      return record;
    });
  } catch (...) {
    // An empty path means the failure came before the body was named, so there is nothing to
    // remove. A removal that fails is swallowed to keep the first error as the one reported.
    try {
      if (!path.empty()) state.storage->remove(path);
    } catch (const std::exception&) {
      // The row is rolled back; an orphaned body names no document.
    }
    // The inner handler has ended by now, so this rethrows the original exception with its type
    // intact.
    throw;
  }
}

HandlerResult document_get(AppState& state, json params, const CallContext&) {
  const std::uint64_t id = required_id(params, "id");
  json document;
  // The connection is a temporary that ends with this statement, so it is not held while the body
  // is fetched.
  document = store::documents::get(*state.db->read(), id);
  const auto include = params.find("include_content");
  // Only the JSON value true asks for the body; 1 or "true" leaves it out.
  if (include != params.end() && *include == json(true)) {
    if (const auto path = storage_path_of(document)) {
      try {
        // JSON text must be valid UTF-8 and the stored bytes may not be, so they are converted
        // before they enter the reply.
        document["content"] = lossy_utf8(state.storage->get(*path));
      } catch (const std::exception&) {
        // An unreadable body does not cost the caller the metadata: the reply goes out with empty
        // content.
        document["content"] = "";
      }
    }
  }
  return document;
}

HandlerResult document_list(AppState& state, json params, const CallContext&) {
  const std::uint64_t workspace = required_id(params, "workspace_id");
  json documents = json::array();
  // An id with no row form cannot match a workspace, so the answer is an empty list, not an error.
  const auto row = lookup_id(workspace);
  if (!row) return documents;
  auto conn = state.db->read();
  auto stmt = conn->prepare(kList);
  stmt.bind(1, *row);
  while (stmt.step()) {
    // A record that does not parse is passed over, so one bad row cannot fail the whole listing.
    auto document = parse_record(stmt.text(0), Unparsable::Skip);
    if (!document || !document->is_object()) continue;
    const auto deleted = document->find("deleted_at");
    // A missing or null deleted_at means live; any other value hides the document.
    if (deleted != document->end() && !deleted->is_null()) continue;
    documents.push_back(std::move(*document));
  }
  return documents;
}

HandlerResult document_update(AppState& state, json params, const CallContext& call) {
  const auto input = parse_input<DocumentUpdate>(std::move(params));
  // Declared outside the callback because the body write below needs its storage_path and the
  // reply returns it.
  json document;
  state.db->write([&](db::Conn& conn) {
    document = store::documents::get(conn, input.id);
    // The workspace comes from the stored record, not from the request, so a caller cannot choose
    // where the permission is checked.
    const auto workspace = channel_workspace(document);
    check_permission(conn, call.caller, "document.update", workspace);
    json changed = json::array();
    set_if_given(document, changed, "title", input.title);
    // The text is not part of the record, so the activity entry only notes that it changed.
    if (input.content) changed.push_back("content");
    document["updated_at"] = utc_now_text();
    conn.prepare(kUpdateData)
        .bind(1, to_stored_text(document))
        .bind(2, static_cast<std::int64_t>(input.id))
        .run();
    log_activity_or_warn(conn, workspace, call.caller.user_id, "document.update",
                         {{"changed", changed}, {"id", input.id}});
  });
  // The body goes to the path already in the record, so an update never moves a document.
  if (input.content) {
    if (const auto path = storage_path_of(document)) {
      try {
        state.storage->put(*path, input.content->value);
      } catch (const std::exception& e) {
        throw RpcError::internal(e);
      }
    }
  }
  return document;
}

HandlerResult document_delete(AppState& state, json params, const CallContext& call) {
  const std::uint64_t id = required_id(params, "id");
  return state.db->write([&](db::Conn& conn) -> HandlerResult {
    json document = store::documents::get(conn, id);
    const auto workspace = channel_workspace(document);
    check_permission(conn, call.caller, "document.delete", workspace);
    const std::string now = utc_now_text();
    // Deletion only marks the record. The row, the body and the shares stay where they are, and
    // document_list filters on this field.
    document["deleted_at"] = now;
    document["updated_at"] = now;
    conn.prepare(kUpdateData)
        .bind(1, to_stored_text(document))
        .bind(2, static_cast<std::int64_t>(id))
        .run();
    log_activity_or_warn(conn, workspace, call.caller.user_id, "document.delete", {{"id", id}});
    return json{{"deleted", true}, {"id", id}};
  });
}

HandlerResult document_share(AppState& state, json params, const CallContext& call) {
  const auto input = parse_input<DocumentShare>(std::move(params));
  const std::int64_t user_row = storable_id(input.user_id, "user_id");
  // A share without a role makes the user an editor.
  const std::string role(role_name(input.role.value_or(Role::Editor)));
  const json share{{"document_id", input.document_id}, {"role", role}, {"user_id", input.user_id}};
  return state.db->write([&](db::Conn& conn) -> HandlerResult {
    // Loaded only to find the workspace for the permission check; the document itself is not
    // changed by sharing.
    const json document = store::documents::get(conn, input.document_id);
    const auto workspace = channel_workspace(document);
    check_permission(conn, call.caller, "document.share", workspace);
    conn.prepare(kShare)
        .bind(1, static_cast<std::int64_t>(input.document_id))
        .bind(2, user_row)
        .bind(3, to_stored_text(share))
        .run();
    log_activity_or_warn(
        conn, workspace, call.caller.user_id, "document.share",
        {{"document_id", input.document_id}, {"role", role}, {"user_id", input.user_id}});
    return share;
  });
}

constexpr std::array kMethods{
    Method{"document.create", document_create}, Method{"document.get", document_get},
    Method{"document.list", document_list},     Method{"document.update", document_update},
    Method{"document.delete", document_delete}, Method{"document.share", document_share},
};

}  // namespace

// The span is a view of kMethods, which has static storage, so it stays valid for the whole run.
std::span<const Method> document_methods() {
  return kMethods;
}

}  // namespace orvo::handlers
