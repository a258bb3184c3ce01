/*
 * Keeps documents as JSON text in a data column, beside the columns that queries filter and sort
 * by, and shares likewise in a second table. Reads turn the text into typed records with
 * read_record; writes go back through record_json and to_stored_text. A new document takes two
 * calls: add_row yields the id, and save then fills in the record under it.
 */
#include "tables/documents.hpp"

#include <fmt/format.h>

#include "call/params.hpp"
#include "call/rpc_error.hpp"
#include "db/db.hpp"
#include "tables/stored_records.hpp"

namespace orvo::store::documents {

namespace {

constexpr std::string_view kSelect = "SELECT data FROM documents WHERE id = ?1";
constexpr std::string_view kSelectAll = "SELECT data FROM documents ORDER BY id";
constexpr std::string_view kInsert =
    "INSERT INTO documents (workspace_id, data, created_at) VALUES (?1, ?2, ?3)";
constexpr std::string_view kUpdateData = "UPDATE documents SET data = ?1 WHERE id = ?2";
// The id breaks ties between documents with an equal created_at, so the order stays the same from
// call to call.
constexpr std::string_view kList =
    "SELECT data FROM documents WHERE workspace_id = ?1 ORDER BY created_at DESC, id DESC";
constexpr std::string_view kShare =
    "INSERT OR REPLACE INTO document_collaborators (document_id, user_id, data) VALUES (?1, ?2, "
    "?3)";
constexpr std::string_view kCollaborators =
    "SELECT data FROM document_collaborators WHERE document_id = ?1 ORDER BY user_id";

}  // namespace

nlohmann::json get(db::Conn& conn, std::uint64_t id) {
  auto document = load_record(conn, kSelect, id);
  if (!document) throw RpcError::internal({fmt::format("document {} not found", id)});
  return std::move(*document);
}

Document load(db::Conn& conn, std::uint64_t id) {
  return read_record<Document>(get(conn, id));
}

nlohmann::json all(db::Conn& conn) {
  return list_records(conn, kSelectAll, Unparsable::Skip);
}

std::vector<Document> list(db::Conn& conn, std::uint64_t workspace_id) {
  std::vector<Document> documents;
  const auto row = lookup_id(workspace_id);
  if (!row) return documents;
  auto stmt = conn.prepare(kList);
  stmt.bind(1, *row);
  while (stmt.step()) {
    auto document = parse_record(stmt.text(0), Unparsable::Skip);
    // Text can parse and still be no object, such as [] or 3. Such a row is passed over here,
    // before read_record sees it.
    if (!document || !document->is_object()) continue;
    documents.push_back(read_record<Document>(std::move(*document)));
  }
  return documents;
}

std::int64_t add_row(db::Conn& conn, std::int64_t workspace_id, const std::string& created_at) {
  // The record starts as empty text, which save replaces once the row id is known.
  conn.prepare(kInsert).bind(1, workspace_id).bind(2, std::string_view()).bind(3, created_at).run();
  return conn.last_insert_rowid();
}

void save(db::Conn& conn, std::uint64_t id, const Document& record) {
  const auto row = lookup_id(id);
  if (!row) return;
  conn.prepare(kUpdateData).bind(1, to_stored_text(record_json(record))).bind(2, *row).run();
}

Collaborator share(db::Conn& conn, std::uint64_t document_id, std::uint64_t user_id,
                   std::string role) {
  // The ids are set on the record first and the key columns are bound from it, so the columns and
  // the stored JSON agree.
  Collaborator share;
  share.document_id = static_cast<std::int64_t>(document_id);
  share.role = std::move(role);
  share.user_id = static_cast<std::int64_t>(user_id);
  conn.prepare(kShare)
      .bind(1, *share.document_id)
      .bind(2, *share.user_id)
      .bind(3, to_stored_text(record_json(share)))
      .run();
  return share;
}

std::vector<Collaborator> collaborators(db::Conn& conn, std::uint64_t document_id) {
  std::vector<Collaborator> shares;
  const auto row = lookup_id(document_id);
  if (!row) return shares;
  auto stmt = conn.prepare(kCollaborators);
  stmt.bind(1, *row);
  while (stmt.step()) {
    // AsNull turns unparsable text into a JSON null instead of no value, so the dereference has
    // something to read and the row still yields an entry.
    shares.push_back(read_record<Collaborator>(*parse_record(stmt.text(0), Unparsable::AsNull)));
  }
  return shares;
}

}  // namespace orvo::store::documents
