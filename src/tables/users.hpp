#pragma once
// Users: their records and the columns people sign in by. Every operation runs on the locked
// connection and throws database failures unless it says otherwise; an id beyond SQLite's range
// names no row.
//
// Records that do not parse: a user read by id or by a proxy name is Internal; users gathered by
// id leave it out (Unparsable::Skip); in the list such a row reads as null (Unparsable::AsNull),
// a record that names nothing and writes back as null; in the directory it reads as an empty
// record (Unparsable::AsEmptyObject), as does one that is no object.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

#include "call/rpc_error.hpp"
#include "tables/record.hpp"

namespace orvo::db {
class Conn;
}

namespace orvo::store {

struct User {
  std::optional<std::int64_t> id;
  std::optional<std::string> name;
  std::optional<std::string> email;
  std::optional<std::string> alias;
  std::optional<std::string> external_id;
  std::optional<std::string> avatar_url;
  std::optional<std::string> color;
  std::optional<std::string> status;
  std::optional<std::string> status_text;
  std::optional<std::string> created_at;
  nlohmann::json rest = nlohmann::json::object();

  static constexpr auto members() {
    using R = User;
    return std::make_tuple(member("id", &R::id), member("name", &R::name),
                           member("email", &R::email), member("alias", &R::alias),
                           member("external_id", &R::external_id),
                           member("avatar_url", &R::avatar_url), member("color", &R::color),
                           member("status", &R::status), member("status_text", &R::status_text),
                           member("created_at", &R::created_at));
  }
};

// The columns people sign in by, as stored: they are compared, not the record.
struct SignInNames {
  std::string email;
  std::string alias;
  std::string external_id;
  bool federated_claim = false;
};

// A row of the directory: its name columns (nothing for NULL) and its record (nothing for a
// NULL one).
struct DirectoryUser {
  std::int64_t id = 0;
  std::optional<std::string> email;
  std::optional<std::string> alias;
  std::optional<std::string> external_id;
  std::optional<User> record;
};

}  // namespace orvo::store

namespace orvo::store::users {

// NotFound "User {id} not found".
RpcError not_found(std::uint64_t id);

// The stored user, or nothing without a row.
std::optional<nlohmann::json> find(db::Conn& conn, std::uint64_t id);

// The stored user; not_found without a row.
nlohmann::json get(db::Conn& conn, std::uint64_t id);

// The same as a record.
User get_record(db::Conn& conn, std::uint64_t id);

bool exists(db::Conn& conn, std::uint64_t id);

// The records of the users with these row ids, in the same order; ids without a row are left
// out.
nlohmann::json gather(db::Conn& conn, const std::vector<std::int64_t>& rows);

// Every user, oldest first (by `created_at`, then id).
std::vector<User> list(db::Conn& conn);

// Every user with its name columns, in no particular order. A name column that is neither text
// nor NULL fails with "users.{column} is neither text nor NULL".
std::vector<DirectoryUser> directory(db::Conn& conn);

// The user whose external_id, e-mail or alias is `name`; nothing without one.
std::optional<User> find_by_proxy_name(db::Conn& conn, std::string_view name);

// The id of the user whose external_id, e-mail or alias is `name`; nothing without one.
std::optional<std::int64_t> find_id_by_name(db::Conn& conn, std::string_view name);

// The same, as a sign-in request looks up its address.
std::optional<std::int64_t> find_id_by_address(db::Conn& conn, std::string_view address);

// The id of the user whose external_id is `name`; nothing without one.
std::optional<std::int64_t> find_id_by_external_id(db::Conn& conn, std::string_view name);

// The ids of the first two users whose e-mail or alias is `name`, in row order: a second one
// means the name is ambiguous.
std::vector<std::int64_t> ids_by_email_or_alias(db::Conn& conn, std::string_view name);

// The user's role column: nothing without a row; a NULL role is an empty inner optional.
std::optional<std::optional<std::string>> find_role(db::Conn& conn, std::uint64_t id);

// Sets the user's role column; false when there is no such user.
bool set_role(db::Conn& conn, std::uint64_t id, std::string_view role);

// The user's sign-in columns; nothing without a row.
std::optional<SignInNames> sign_in_names(db::Conn& conn, std::uint64_t id);

// Whether some user other than `except` has the external_id `name`.
bool external_id_taken(db::Conn& conn, std::string_view name, std::uint64_t except);

// Whether some user has `name` as alias or e-mail.
bool name_taken(db::Conn& conn, std::string_view name);

// How many users there are besides `id`.
std::int64_t count_others(db::Conn& conn, std::int64_t id);

// Inserts the row and stores `record` with the new row id as its `id`; returns it. The row's
// email and alias columns follow the record's ("" without string ones), `created_at` too (NULL
// without one). The row is never seen without its record outside the caller's unit.
User create(db::Conn& conn, User record);

// The same for a proxy user's first visit, whose external_id column follows the record's too;
// nothing, and no row, when one of its names is already another user's.
std::optional<User> create_for_proxy(db::Conn& conn, User record);

// The same for a user claimed from the proxy's directory, whose row is marked as claimed. A
// concurrent claim of the same name keeps the row it made, which gets `record` with its id;
// returns that. Fails when no row holds the record's external_id afterwards.
User create_claimed(db::Conn& conn, User record);

// Stores `record` as row `id`, its email and alias columns following the record's ("" without
// string ones), its external_id column being `external_id`. A missing row is left missing.
void save(db::Conn& conn, std::uint64_t id, const User& record, std::string_view external_id);

// Notes that the user's e-mail was verified at `now` (Unix seconds); a missing row stays missing.
void mark_verified(db::Conn& conn, std::int64_t id, std::int64_t now);

// Deletes the row; whether there was one. Device bindings go with it.
bool remove(db::Conn& conn, std::uint64_t id);

}  // namespace orvo::store::users
