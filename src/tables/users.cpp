#include "tables/users.hpp"

#include <array>
#include <stdexcept>

#include <fmt/format.h>

#include "call/params.hpp"
#include "db/db.hpp"
#include "tables/stored_records.hpp"

namespace orvo::store::users {

namespace {

using nlohmann::json;

constexpr std::string_view kSelect = "SELECT data FROM users WHERE id = ?1";
constexpr std::string_view kExists = "SELECT 1 FROM users WHERE id = ?1";
constexpr std::string_view kList = "SELECT data FROM users ORDER BY created_at, id";
constexpr std::string_view kDirectory = "SELECT id, email, alias, external_id, data FROM users";
constexpr std::string_view kSelectByProxyName =
    "SELECT data FROM users WHERE external_id = ?1 OR email = ?1 OR alias = ?1";
constexpr std::string_view kFindIdByName =
    "SELECT id FROM users WHERE external_id = ?1 OR email = ?1 OR alias = ?1";
constexpr std::string_view kFindIdByAddress =
    "SELECT id FROM users WHERE email = ?1 OR external_id = ?1 OR alias = ?1";
constexpr std::string_view kFindIdByExternalId = "SELECT id FROM users WHERE external_id = ?1";
constexpr std::string_view kIdsByEmailOrAlias =
    "SELECT id FROM users WHERE email = ?1 OR alias = ?1 LIMIT 2";
constexpr std::string_view kSelectRole = "SELECT role FROM users WHERE id = ?1";
constexpr std::string_view kUpdateRole = "UPDATE users SET role = ?2 WHERE id = ?1";
constexpr std::string_view kSelectSignInNames =
    "SELECT email, alias, external_id, federated_claim FROM users WHERE id = ?1";
constexpr std::string_view kExternalIdTaken =
    "SELECT 1 FROM users WHERE external_id = ?1 AND id != ?2 LIMIT 1";
constexpr std::string_view kNameTaken =
    "SELECT 1 FROM users WHERE alias = ?1 OR email = ?1 LIMIT 1";
constexpr std::string_view kCountOthers = "SELECT COUNT(*) FROM users WHERE id != ?1";
constexpr std::string_view kInsert =
    "INSERT INTO users (email, alias, data, created_at) VALUES (?1, ?2, ?3, ?4)";
constexpr std::string_view kInsertForProxy =
    "INSERT OR IGNORE INTO users (email, alias, external_id, data, created_at) "
    "VALUES (?1, ?2, ?3, ?4, ?5)";
// Marked as claimed: the account's external_id is the directory's name for it, which stays
// when an administrator changes the e-mail.
constexpr std::string_view kInsertClaimed =
    "INSERT OR IGNORE INTO users (email, alias, external_id, data, created_at, federated_claim) "
    "VALUES (?1, ?2, ?3, ?4, ?5, 1)";
constexpr std::string_view kUpdateData = "UPDATE users SET data = ?1 WHERE id = ?2";
constexpr std::string_view kUpdate =
    "UPDATE users SET email = ?1, alias = ?2, external_id = ?3, data = ?4 WHERE id = ?5";
constexpr std::string_view kMarkVerified = "UPDATE users SET email_verified_at = ?1 WHERE id = ?2";
constexpr std::string_view kDelete = "DELETE FROM users WHERE id = ?1";

std::optional<std::int64_t> first_id(db::Conn& conn, std::string_view sql, std::string_view name) {
  auto stmt = conn.prepare(sql);
  stmt.bind(1, name);
  if (!stmt.step()) return std::nullopt;
  return stmt.int64(0);
}

std::optional<std::string> text_or_null(const db::Stmt& stmt, int column, const char* name) {
  if (stmt.is_null(column)) return std::nullopt;
  if (!stmt.is_text(column)) {
    throw std::runtime_error(fmt::format("users.{} is neither text nor NULL", name));
  }
  return stmt.text(column);
}

// The new row's record, with its id.
User store_new(db::Conn& conn, User record, std::int64_t id) {
  record.id = id;
  conn.prepare(kUpdateData).bind(1, to_stored_text(record_json(record))).bind(2, id).run();
  return record;
}

}  // namespace

RpcError not_found(std::uint64_t id) {
  return RpcError::not_found(fmt::format("User {} not found", id));
}

std::optional<json> find(db::Conn& conn, std::uint64_t id) {
  return load_record(conn, kSelect, id);
}

json get(db::Conn& conn, std::uint64_t id) {
  auto user = find(conn, id);
  if (!user) throw not_found(id);
  return std::move(*user);
}

User get_record(db::Conn& conn, std::uint64_t id) {
  return read_record<User>(get(conn, id));
}

bool exists(db::Conn& conn, std::uint64_t id) {
  return row_exists(conn, kExists, id);
}

json gather(db::Conn& conn, const std::vector<std::int64_t>& rows) {
  json users = json::array();
  for (const auto row : rows) {
    auto stmt = conn.prepare(kSelect);
    stmt.bind(1, row);
    if (!stmt.step()) continue;
    if (auto user = parse_record(stmt.text(0), Unparsable::Skip)) users.push_back(std::move(*user));
  }
  return users;
}

std::vector<User> list(db::Conn& conn) {
  std::vector<User> users;
  auto stmt = conn.prepare(kList);
  while (stmt.step()) {
    users.push_back(read_record<User>(*parse_record(stmt.text(0), Unparsable::AsNull)));
  }
  return users;
}

std::vector<DirectoryUser> directory(db::Conn& conn) {
  std::vector<DirectoryUser> users;
  auto stmt = conn.prepare(kDirectory);
  while (stmt.step()) {
    DirectoryUser user{stmt.int64(0), text_or_null(stmt, 1, "email"),
                       text_or_null(stmt, 2, "alias"), text_or_null(stmt, 3, "external_id"),
                       std::nullopt};
    if (const auto data = text_or_null(stmt, 4, "data")) {
      json parsed = *parse_record(*data, Unparsable::AsEmptyObject);
      user.record = read_record<User>(parsed.is_object() ? std::move(parsed) : json::object());
    }
    users.push_back(std::move(user));
  }
  return users;
}

std::optional<User> find_by_proxy_name(db::Conn& conn, std::string_view name) {
  auto stmt = conn.prepare(kSelectByProxyName);
  stmt.bind(1, name);
  if (!stmt.step()) return std::nullopt;
  return read_record<User>(parse_stored(stmt.text(0)));
}

std::optional<std::int64_t> find_id_by_name(db::Conn& conn, std::string_view name) {
  return first_id(conn, kFindIdByName, name);
}

std::optional<std::int64_t> find_id_by_address(db::Conn& conn, std::string_view address) {
  return first_id(conn, kFindIdByAddress, address);
}

std::optional<std::int64_t> find_id_by_external_id(db::Conn& conn, std::string_view name) {
  return first_id(conn, kFindIdByExternalId, name);
}

std::vector<std::int64_t> ids_by_email_or_alias(db::Conn& conn, std::string_view name) {
  std::vector<std::int64_t> ids;
  auto stmt = conn.prepare(kIdsByEmailOrAlias);
  stmt.bind(1, name);
  while (stmt.step()) ids.push_back(stmt.int64(0));
  return ids;
}

std::optional<std::optional<std::string>> find_role(db::Conn& conn, std::uint64_t id) {
  const auto row = lookup_id(id);
  if (!row) return std::nullopt;
  auto stmt = conn.prepare(kSelectRole);
  stmt.bind(1, *row);
  if (!stmt.step()) return std::nullopt;
  if (stmt.is_null(0)) return std::optional<std::string>();
  return std::optional<std::string>(stmt.text(0));
}

std::optional<SignInNames> sign_in_names(db::Conn& conn, std::uint64_t id) {
  const auto row = lookup_id(id);
  if (!row) return std::nullopt;
  auto stmt = conn.prepare(kSelectSignInNames);
  stmt.bind(1, *row);
  if (!stmt.step()) return std::nullopt;
  return SignInNames{stmt.text(0), stmt.text(1), stmt.text(2), stmt.int64(3) != 0};
}

bool set_role(db::Conn& conn, std::uint64_t id, std::string_view role) {
  const auto row = lookup_id(id);
  if (!row) return false;
  conn.prepare(kUpdateRole).bind(1, *row).bind(2, role).run();
  return conn.changes() > 0;
}

bool external_id_taken(db::Conn& conn, std::string_view name, std::uint64_t except) {
  auto stmt = conn.prepare(kExternalIdTaken);
  // The excepted user was read first, so its id is a row id within SQLite's range.
  stmt.bind(1, name).bind(2, static_cast<std::int64_t>(except));
  return stmt.step();
}

bool name_taken(db::Conn& conn, std::string_view name) {
  auto stmt = conn.prepare(kNameTaken);
  stmt.bind(1, name);
  return stmt.step();
}

std::int64_t count_others(db::Conn& conn, std::int64_t id) {
  auto stmt = conn.prepare(kCountOthers);
  stmt.bind(1, id);
  return stmt.step() ? stmt.int64(0) : 0;
}

User create(db::Conn& conn, User record) {
  auto insert = conn.prepare(kInsert);
  insert.bind(1, record.email.value_or(std::string()))
      .bind(2, record.alias.value_or(std::string()))
      .bind(3, std::string_view());
  insert.bind(4, record.created_at);
  insert.run();
  return store_new(conn, std::move(record), conn.last_insert_rowid());
}

std::optional<User> create_for_proxy(db::Conn& conn, User record) {
  auto insert = conn.prepare(kInsertForProxy);
  insert.bind(1, record.email.value_or(std::string()))
      .bind(2, record.alias.value_or(std::string()))
      .bind(3, record.external_id.value_or(std::string()))
      .bind(4, std::string_view());
  insert.bind(5, record.created_at);
  insert.run();
  if (conn.changes() == 0) return std::nullopt;
  return store_new(conn, std::move(record), conn.last_insert_rowid());
}

User create_claimed(db::Conn& conn, User record) {
  const std::string external_id = record.external_id.value_or(std::string());
  auto insert = conn.prepare(kInsertClaimed);
  insert.bind(1, record.email.value_or(std::string()))
      .bind(2, record.alias.value_or(std::string()))
      .bind(3, external_id)
      .bind(4, std::string_view());
  insert.bind(5, record.created_at);
  insert.run();
  const auto id = find_id_by_name(conn, external_id);
  if (!id) throw std::runtime_error("the claimed user's row was not found after the insert");
  return store_new(conn, std::move(record), *id);
}

void save(db::Conn& conn, std::uint64_t id, const User& record, std::string_view external_id) {
  const auto row = lookup_id(id);
  if (!row) return;
  conn.prepare(kUpdate)
      .bind(1, record.email.value_or(std::string()))
      .bind(2, record.alias.value_or(std::string()))
      .bind(3, external_id)
      .bind(4, to_stored_text(record_json(record)))
      .bind(5, *row)
      .run();
}

void mark_verified(db::Conn& conn, std::int64_t id, std::int64_t now) {
  conn.prepare(kMarkVerified).bind(1, now).bind(2, id).run();
}

bool remove(db::Conn& conn, std::uint64_t id) {
  return delete_row(conn, kDelete, id);
}

}  // namespace orvo::store::users
