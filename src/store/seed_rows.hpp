#pragma once
// The rows of the development fixtures that no family store writes: whole user rows, a channel
// and its memberships, each inserted as given. Every operation runs on the locked connection and
// throws database failures; nothing is read back, so no record can fail to parse.

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>

#include <nlohmann/json.hpp>

#include "store/record.hpp"

namespace orvo::db {
class Conn;
}

namespace orvo::store::seed_rows {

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

struct Channel {
  std::optional<std::int64_t> id;
  std::optional<std::int64_t> workspace_id;
  std::optional<std::string> name;
  std::optional<std::string> description;
  std::optional<std::string> kind;
  std::optional<std::int64_t> created_by;
  std::optional<std::string> created_at;
  std::optional<std::string> updated_at;
  Nullable<std::string> archived_at;
  nlohmann::json rest = nlohmann::json::object();  // is_private among the rest

  static constexpr auto members() {
    using R = Channel;
    return std::make_tuple(
        member("id", &R::id), member("workspace_id", &R::workspace_id), member("name", &R::name),
        member("description", &R::description), member("kind", &R::kind),
        member("created_by", &R::created_by), member("created_at", &R::created_at),
        member("updated_at", &R::updated_at), member("archived_at", &R::archived_at));
  }
};

struct ChannelMembership {
  std::optional<std::int64_t> channel_id;
  std::optional<std::int64_t> user_id;
  std::optional<std::string> role;
  std::optional<std::string> joined_at;
  nlohmann::json rest = nlohmann::json::object();  // muted among the rest

  static constexpr auto members() {
    using R = ChannelMembership;
    return std::make_tuple(member("channel_id", &R::channel_id), member("user_id", &R::user_id),
                           member("role", &R::role), member("joined_at", &R::joined_at));
  }
};

// Inserts the user row, its `email`, `alias`, `external_id` and `created_at` columns the
// record's (NULL where absent), then stores the record with the new row id as its `id`; returns
// it.
User insert_user(db::Conn& conn, User record);

// Inserts the channel row in the record's workspace with its `created_at`, then stores the
// record with the new row id as its `id`; returns it.
Channel insert_channel(db::Conn& conn, Channel record);

// Inserts the membership row of the record's channel and user; an existing one is a failure.
void insert_channel_member(db::Conn& conn, const ChannelMembership& membership);

}  // namespace orvo::store::seed_rows
