#pragma once
// Documents and their shares. Every operation runs on the locked connection and throws database
// failures unless it says otherwise; an id beyond SQLite's range names no row.
//
// Records that do not parse: a document read by id is Internal; `all` and `list` leave them
// out, and `list` leaves out rows that hold no object too. Shares are only written here and
// listed back, unparsable ones as null (Unparsable::AsNull).

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

#include "tables/record.hpp"

namespace orvo::db {
class Conn;
}

namespace orvo::store {

struct Document {
  std::optional<std::int64_t> id;
  std::optional<std::int64_t> workspace_id;
  Nullable<std::int64_t> channel_id;
  std::optional<std::string> title;
  std::optional<std::string> storage_path;
  Nullable<std::int64_t> created_by;
  std::optional<std::string> created_at;
  std::optional<std::string> updated_at;
  Nullable<std::string> deleted_at;
  // The save whose body the document has (domain/document_bodies.hpp).
  std::optional<std::string> content_save;
  nlohmann::json rest = nlohmann::json::object();

  // Soft-deleted: `deleted_at` holds anything but null.
  bool is_deleted() const {
    return deleted_at.value() || (rest.is_object() && rest.contains("deleted_at"));
  }

  static constexpr auto members() {
    using R = Document;
    return std::make_tuple(
        member("id", &R::id), member("workspace_id", &R::workspace_id),
        member("channel_id", &R::channel_id), member("title", &R::title),
        member("storage_path", &R::storage_path), member("created_by", &R::created_by),
        member("created_at", &R::created_at), member("updated_at", &R::updated_at),
        member("deleted_at", &R::deleted_at), member("content_save", &R::content_save));
  }
};

// A document shared with a user, with the role the user has on it.
struct Collaborator {
  std::optional<std::int64_t> document_id;
  std::optional<std::string> role;
  std::optional<std::int64_t> user_id;
  nlohmann::json rest = nlohmann::json::object();

  static constexpr auto members() {
    using R = Collaborator;
    return std::make_tuple(member("document_id", &R::document_id), member("role", &R::role),
                           member("user_id", &R::user_id));
  }
};

}  // namespace orvo::store

namespace orvo::store::documents {

// The stored document. Documents have no not-found answer: a missing one (an id beyond SQLite's
// range included) is Internal "document {id} not found", like any other failed look-up.
nlohmann::json get(db::Conn& conn, std::uint64_t id);

// The same as a record.
Document load(db::Conn& conn, std::uint64_t id);

// Every document's record, deleted ones included, in id order.
nlohmann::json all(db::Conn& conn);

// The documents of the workspace, deleted ones included, newest first (by `created_at`, then
// id); none for a workspace id beyond SQLite's range.
std::vector<Document> list(db::Conn& conn, std::uint64_t workspace_id);

// Inserts the row of a new document of the workspace (within SQLite's range) with an empty
// record and returns its id; `save` gives it its record within the same unit.
std::int64_t add_row(db::Conn& conn, std::int64_t workspace_id, const std::string& created_at);

// Stores `record` as row `id`'s. A missing row is left missing.
void save(db::Conn& conn, std::uint64_t id, const Document& record);

// Shares the document with the user as `role`, replacing an earlier share of the two; returns
// the stored share. Both ids are within SQLite's range; the document's row is not looked at.
Collaborator share(db::Conn& conn, std::uint64_t document_id, std::uint64_t user_id,
                   std::string role);

// The shares of the document, by user id; none for a document without shares.
std::vector<Collaborator> collaborators(db::Conn& conn, std::uint64_t document_id);

}  // namespace orvo::store::documents
