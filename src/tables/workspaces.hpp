#pragma once
// Workspaces and their members. Every operation runs on the locked connection and throws
// database failures unless it says otherwise; an id beyond SQLite's range names no row.
//
// Records that do not parse: a workspace read by id is Internal; in the list such a row reads
// as null (Unparsable::AsNull), a record that names nothing and writes back as null. Membership
// rows carry no record that the family reads: the creator's is "{}", and one given is stored
// as it is.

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

struct Workspace {
  std::optional<std::int64_t> id;
  std::optional<std::string> name;
  std::optional<std::string> description;
  std::optional<std::string> avatar_url;
  std::optional<std::string> created_at;
  std::optional<std::string> updated_at;
  nlohmann::json rest = nlohmann::json::object();

  static constexpr auto members() {
    using R = Workspace;
    return std::make_tuple(
        member("id", &R::id), member("name", &R::name), member("description", &R::description),
        member("avatar_url", &R::avatar_url), member("created_at", &R::created_at),
        member("updated_at", &R::updated_at));
  }
};

struct WorkspaceMembership {
  std::optional<std::string> role;
  std::optional<std::string> joined_at;
  nlohmann::json rest = nlohmann::json::object();

  static constexpr auto members() {
    using R = WorkspaceMembership;
    return std::make_tuple(member("role", &R::role), member("joined_at", &R::joined_at));
  }
};

}  // namespace orvo::store

namespace orvo::store::workspaces {

// The stored workspace; NotFound "Workspace {id} not found" without a row.
Workspace get(db::Conn& conn, std::uint64_t id);

// Every workspace, newest first (by `created_at`, then id).
std::vector<Workspace> list(db::Conn& conn);

// Inserts the row and stores `record` with the new row id as its `id`; returns it. The row's
// `created_at` column is the record's (NULL without one). The placeholder row the id comes from
// is never seen outside the caller's unit.
Workspace create(db::Conn& conn, Workspace record);

// Stores `record` as row `id`, its `name` column following the record's name ("" without a
// string one). A missing row is left missing.
void save(db::Conn& conn, std::uint64_t id, const Workspace& record);

// Deletes the row; whether there was one. Members, channels and the rest stay.
bool remove(db::Conn& conn, std::uint64_t id);

// Makes the user a member, with the membership record "{}"; an existing membership is kept.
void add_member(db::Conn& conn, std::int64_t workspace_id, std::uint64_t user_id);

// The same with the membership record `membership`.
void add_member(db::Conn& conn, std::int64_t workspace_id, std::uint64_t user_id,
                const WorkspaceMembership& membership);

// Whether the user is a member of the workspace.
bool has_member(db::Conn& conn, std::uint64_t workspace_id, std::uint64_t user_id);

// The same for rules that deny rather than fail: a membership that cannot be read counts as
// none.
bool has_member_or_false(db::Conn& conn, std::uint64_t workspace_id, std::uint64_t user_id);

// Everyone who shares a workspace with the user (the user included when a member), once each.
std::vector<std::uint64_t> fellow_members(db::Conn& conn, std::uint64_t user_id);

}  // namespace orvo::store::workspaces
