// Documents: titled Markdown bodies in the blob store, with metadata rows and shares. A body and
// the record naming it are on disk before the record commits (domain/document_bodies.hpp).

#include <array>

#include <fmt/format.h>

#include "blobs/storage.hpp"
#include "call/params.hpp"
#include "call/rpc_error.hpp"
#include "domain/activity.hpp"
#include "domain/channel_access.hpp"
#include "domain/document_bodies.hpp"
#include "handlers/families.hpp"
#include "handlers/file_work.hpp"
#include "handlers/write_unit.hpp"
#include "log/log.hpp"
#include "permissions/permissions.hpp"
#include "state/app_state.hpp"
#include "tables/documents.hpp"
#include "tables/workspaces.hpp"
#include "util/time.hpp"
#include "util/unicode.hpp"
#include "validation/records.hpp"

namespace orvo::handlers {

namespace {

using nlohmann::json;

// An id that was checked to be storable, or null.
store::Nullable<std::int64_t> nullable_id(std::optional<std::uint64_t> id) {
  if (!id) return store::kNull;
  return static_cast<std::int64_t>(*id);
}

// The workspace whose rights guard the document, read as leniently as a channel's.
std::optional<std::uint64_t> document_workspace(const store::Document& document) {
  // Goes through the record's JSON form so that documents and channels share one rule for finding
  // the workspace. A record that names none gives nullopt, which check_permission then receives as
  // its scope.
  return channel_workspace(store::record_json(document));
}

// Runs inside the write unit of document_create, on the connection that adds the row. Dev mode
// returns before a caller is required, so a call without a user id can pass there.
void require_workspace_member(db::Conn& conn, const Caller& call_caller, std::uint64_t workspace) {
  if (call_caller.dev_mode) return;
  const auto caller = require_caller(call_caller);
  bool member = false;
  try {
    member = store::workspaces::has_member(conn, workspace, *caller);
  } catch (const std::exception& e) {
    // A failed lookup is not the same as a missing membership: it is logged with both ids and
    // answered as an internal error, so that a database problem is not reported as a denied
    // permission.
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

// Works in three steps: stage the body on the file pool, then in one write unit add the row, move
// the body to its final path and save the record, and on any failure discard whichever file exists
// by then.
Async<HandlerResult> document_create(AppState& state, json params, const CallContext& call) {
  const auto input = parse_input<DocumentCreate>(std::move(params));
  // The input id is unsigned while the row and record hold a signed 64-bit one, so it is converted
  // here, before any file is staged.
  const std::int64_t workspace_row = storable_id(input.workspace_id, "workspace_id");
  // The creator is the caller; the parameter names one only when there is no caller.
  const auto creator = call.caller.user_id ? call.caller.user_id : input.created_by;
  // With a caller, created_by plays no part and is not checked here: caller 7 sending created_by 9
  // is stored as creator 7.
  if (!call.caller.user_id && creator) storable_id(*creator, "created_by");
  // Only the check matters here; nullable_id relies on it later when it casts the same id.
  if (input.channel_id) storable_id(*input.channel_id, "channel_id");

  // Row, body and record succeed or fail together: no document without its body or record. The
  // body reaches the disk before the unit, which only renames it to the path the row id names.
  std::string body;
  // If staging throws, body is still empty and there is nothing to discard, so this failure needs
  // no roll_back.
  try {
    body = co_await on_file_pool(
        state, [&] { return state.storage->stage(input.content ? input.content->value : ""); });
  } catch (const std::exception& e) {
    throw RpcError::internal(e);
  }
  // The variable body names the file this call currently owns: the staged one first, the final
  // path after place. Clearing it makes a second call do nothing, which matters because a failure
  // inside the unit passes through both catch blocks below.
  const auto roll_back = [&] {
    try {
      if (!body.empty()) state.storage->discard(body);
    } catch (const std::exception&) {
      // An orphaned body names no document.
    }
    body.clear();
  };
  // The outer handler covers what the inner one cannot see: a unit that throws before the lambda
  // starts or after it has returned.
  try {
    co_return co_await write_unit(state, call, [&](db::Conn& conn) {
      try {
        // Comes before the row is added. A refusal still leaves through the inner catch, which
        // discards the staged body.
        require_workspace_member(conn, call.caller, input.workspace_id);
        const std::string now = utc_now_text();
        // The row has to come before the record, because its id is part of the storage path:
        // workspace 5 and id 42 give documents/5/42.md.
        const std::int64_t id = store::documents::add_row(conn, workspace_row, now);
        const std::string path = fmt::format("documents/{}/{}.md", input.workspace_id, id);
        try {
          state.storage->place(body, path);
          // Switched only once place has succeeded. Had place thrown, body would still name the
          // staged file, and that is the one roll_back must discard.
          body = path;
        } catch (const std::exception& e) {
          throw RpcError::internal(e);
        }
        store::Document record;
        record.id = id;
        record.workspace_id = workspace_row;
        record.channel_id = nullable_id(input.channel_id);
        record.title = input.title.value;
        record.storage_path = path;
        record.created_by = nullable_id(creator);
        record.created_at = now;
        record.updated_at = now;
        record.deleted_at = store::kNull;
        store::documents::save(conn, static_cast<std::uint64_t>(id), record);
        // The activity entry takes channel_id from the record's JSON, so it shows the same number
        // or null as the answer.
        const json stored = store::record_json(record);
        log_activity_or_warn(
            conn, input.workspace_id, call.caller.user_id, "document.create",
            {{"channel_id", stored["channel_id"]}, {"id", id}, {"title", input.title.value}});
        return stored;
      } catch (...) {
        // Still on the writer: no later document can have been given this row id yet.
        roll_back();
        throw;
      }
    });
  } catch (...) {
    roll_back();
    throw;
  }
}

Async<HandlerResult> document_get(AppState& state, json params, const CallContext&) {
  const std::uint64_t id = required_id(params, "id");
  const auto include = params.find("include_content");
  // Only the JSON value true asks for the body; 1 or the string "true" compare unequal to it and
  // take the path without file work.
  if (include == params.end() || *include != json(true)) {
    co_return document_bodies::answered(store::documents::get(*state.db->read(), id));
  }
  // The work gets the database itself, not a connection: no read guard may be held here while the
  // coroutine is suspended.
  auto [document, body] = co_await on_file_pool(
      state, [&] { return document_bodies::read_with_body(*state.db, *state.storage, id); });
  // Stored bytes need not be valid UTF-8, but a JSON string must be, so bad sequences are replaced
  // instead of failing the answer. Without a body no content is added here.
  if (body) document["content"] = lossy_utf8(*body);
  co_return document_bodies::answered(std::move(document));
}

// Soft-deleted documents are filtered out here, after the table has returned them; document_get
// does not filter, so they stay reachable by id.
HandlerResult document_list(AppState& state, json params, const CallContext&) {
  const std::uint64_t workspace = required_id(params, "workspace_id");
  json documents = json::array();
  for (const auto& document : store::documents::list(*state.db->read(), workspace)) {
    if (!document.is_deleted()) {
      documents.push_back(document_bodies::answered(store::record_json(document)));
    }
  }
  return documents;
}

// The new body of an update, written as a save of its own before the unit: nothing when the
// record has no storage path, which ignores the body.
std::optional<document_bodies::Save> write_body_save(AppState& state, std::uint64_t id,
                                                     std::string_view content) {
  // The connection is a temporary that ends with this statement, so none is held while the body is
  // written below.
  const auto path = store::documents::load(*state.db->read(), id).storage_path;
  if (!path) return std::nullopt;
  try {
    return document_bodies::write_save(*state.storage, *path, content);
  } catch (const std::exception& e) {
    throw RpcError::internal(e);
  }
}

// What settling throws leaves a committed save readable from its side file; the answer stands.
void settle_or_warn(AppState& state, std::uint64_t id, const document_bodies::Save& save) {
  // Called after a commit and also from the catch block of document_update. Nothing derived from
  // std::exception may leave it, or it would replace the error being reported there, or turn a
  // committed update into a failure.
  try {
    document_bodies::settle(*state.db, *state.storage, id, save);
  } catch (const std::exception& e) {
    ORVO_LOG(log::Level::Warn, "orvo_roduzoriri_server::handlers::document",
             "document.update: settling the body's save failed", log::Field("document_id", id),
             log::Field("storage_path", save.storage_path), log::Field("error", e.what()));
  }
}

// The new body is written first under a name of its own, the unit then commits a record carrying
// that name, and settling follows whether the unit succeeded or not. Without content, save stays
// empty and both file steps are skipped.
Async<HandlerResult> document_update(AppState& state, json params, const CallContext& call) {
  const auto input = parse_input<DocumentUpdate>(std::move(params));
  std::optional<document_bodies::Save> save;
  if (input.content) {
    save = co_await on_file_pool(
        state, [&] { return write_body_save(state, input.id, input.content->value); });
  }
  // Declared outside the unit because the answer is built from it after the commit.
  store::Document document;
  try {
    co_await write_unit(state, call, [&](db::Conn& conn) {
      // Loaded again on the write connection instead of reusing what write_body_save read, so that
      // a change committed in between is not overwritten with older fields.
      document = store::documents::load(conn, input.id);
      const auto workspace = document_workspace(document);
      check_permission(conn, call.caller, "document.update", workspace);
      json changed = json::array();
      store::set_if_given(document.title, changed, "title", input.title);
      if (input.content) changed.push_back("content");
      // The title and the body become one save: the record names the body it goes with.
      if (save) document.content_save = save->name;
      // Moves forward on each update, even one that gives neither title nor content.
      document.updated_at = utc_now_text();
      store::documents::save(conn, input.id, document);
      log_activity_or_warn(conn, workspace, call.caller.user_id, "document.update",
                           {{"changed", changed}, {"id", input.id}});
    });
  } catch (...) {
    // A co_await may not appear in a catch handler, so settling is a plain call here, followed by
    // the rethrow of the original error.
    if (save) settle_or_warn(state, input.id, *save);
    throw;
  }
  if (save) co_await on_file_pool(state, [&] { settle_or_warn(state, input.id, *save); });
  co_return document_bodies::answered(store::record_json(document));
}

// Sets deleted_at and keeps the record; this function touches neither the body nor the shares.
// Both timestamps get the same value, so the last update of a freshly deleted document is its
// deletion.
Async<HandlerResult> document_delete(AppState& state, json params, const CallContext& call) {
  const std::uint64_t id = required_id(params, "id");
  co_return co_await write_unit(state, call, [&](db::Conn& conn) -> HandlerResult {
    auto document = store::documents::load(conn, id);
    const auto workspace = document_workspace(document);
    check_permission(conn, call.caller, "document.delete", workspace);
    const std::string now = utc_now_text();
    document.deleted_at = now;
    document.updated_at = now;
    store::documents::save(conn, id, document);
    log_activity_or_warn(conn, workspace, call.caller.user_id, "document.delete", {{"id", id}});
    return json{{"deleted", true}, {"id", id}};
  });
}

Async<HandlerResult> document_share(AppState& state, json params, const CallContext& call) {
  const auto input = parse_input<DocumentShare>(std::move(params));
  storable_id(input.user_id, "user_id");
  // An omitted role means editor, not viewer. The text is used for both the share and its activity
  // entry.
  const std::string role(role_name(input.role.value_or(Role::Editor)));
  co_return co_await write_unit(state, call, [&](db::Conn& conn) -> HandlerResult {
    // The right to share is judged in the workspace of the stored document, since the request
    // names only document, user and role.
    const auto workspace = document_workspace(store::documents::load(conn, input.document_id));
    check_permission(conn, call.caller, "document.share", workspace);
    const auto share = store::documents::share(conn, input.document_id, input.user_id, role);
    log_activity_or_warn(
        conn, workspace, call.caller.user_id, "document.share",
        {{"document_id", input.document_id}, {"role", role}, {"user_id", input.user_id}});
    return store::record_json(share);
  });
}

// The entries marked as reads are the two handlers that never open a write unit. The other four
// change data, and each runs its change through write_unit.
constexpr std::array kMethods{
    Method{"document.create", document_create,
           "Creates a document in a workspace with its Markdown body in the blob store."},
    Method{"document.get", document_get,
           "One document (deleted ones too), with its body when include_content is true."}
        .limited_as(RateClass::Read)
        .only_reads(),
    Method{"document.list", document_list,
           "The live documents of a workspace, newest first, without bodies."}
        .limited_as(RateClass::Read)
        .only_reads(),
    Method{"document.update", document_update, "Changes the title and/or the body."},
    Method{"document.delete", document_delete,
           "Soft-deletes a document (hidden from document.list)."},
    Method{"document.share", document_share,
           "Shares a document with a user as viewer or editor (replacing an earlier share)."},
};

}  // namespace

// The span points into an array with static storage, so it stays valid for as long as the program
// runs.
std::span<const Method> document_methods() {
  return kMethods;
}

}  // namespace orvo::handlers
