/*
 * Fills a database that has no users with a small set of linked rows, under one connection lock
 * and in one transaction. The helpers each insert a row and return its id, and later rows are
 * built from those ids: users and workspace first, then workspace memberships, the channel, and
 * last the channel memberships. An exception before the commit unwinds through the transaction
 * object, which rolls back, so the user count that guards the seed stays at zero and a later call
 * can try again.
 */
#include "dev_seed/dev_seed.hpp"

#include <array>
#include <cctype>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "db/db.hpp"
#include "db/transaction.hpp"
#include "log/log.hpp"
#include "util/error_chain.hpp"
#include "util/time.hpp"

namespace orvo {

namespace {

using nlohmann::json;

// Order matters: the first name becomes the creator and admin of the channel.
constexpr std::array<const char*, 4> kNames{"Alice", "Bob", "Carol", "Dave"};

std::string address_of(std::string_view name) {
  std::string local;
  for (const char c : name) local += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return local + "@" + kDevMailDomain;
}

// Runs `step`, wrapping any failure in `context`.
template <typename Step>
auto with_context(const std::string& context, Step step) {
  try {
    // Returning the call directly also works for steps that return nothing, such as the membership
    // inserts.
    return step();
  } catch (...) {
    rethrow_with_context(context);
  }
}

// Writes the row twice, because the JSON record carries its own id and that is known only after
// the INSERT.
std::int64_t insert_user(db::Conn& conn, std::string_view name, const std::string& now) {
  const std::string address = address_of(name);
  json record{{"name", name},           {"email", address},  {"alias", name},
              {"external_id", address}, {"avatar_url", ""},  {"color", "#3b82f6"},
              {"status", "offline"},    {"status_text", ""}, {"created_at", now}};
  conn.prepare(
          "INSERT INTO users (email, alias, external_id, data, created_at) "
          "VALUES (?1, ?2, ?3, ?4, ?5)")
      .bind(1, address)
      .bind(2, name)
      .bind(3, address)
      .bind(4, record.dump())
      .bind(5, now)
      .run();
  // Must be read before the next INSERT on this connection, which would replace the value.
  const std::int64_t id = conn.last_insert_rowid();
  record["id"] = id;
  conn.prepare("UPDATE users SET data = ?1 WHERE id = ?2").bind(1, record.dump()).bind(2, id).run();
  return id;
}

// The UPDATE replaces the data written by the INSERT once the id is known. Both run in the
// caller's transaction, so a row with the first data is never committed by itself.
std::int64_t insert_workspace(db::Conn& conn, const std::string& now) {
  conn.prepare("INSERT INTO workspaces (name, data, created_at) VALUES (?1, ?2, ?3)")
      .bind(1, std::string_view("General"))
      .bind(2, std::string_view(""))
      .bind(3, now)
      .run();
  const std::int64_t id = conn.last_insert_rowid();
  const json record{
      {"id", id},         {"name", "General"}, {"description", "Default workspace (dev seed)"},
      {"avatar_url", ""}, {"created_at", now}, {"updated_at", now}};
  conn.prepare("UPDATE workspaces SET name = ?1, data = ?2 WHERE id = ?3")
      .bind(1, std::string_view("General"))
      .bind(2, record.dump())
      .bind(3, id)
      .run();
  return id;
}

// The creator is kept only in the JSON record; the INSERT has no column for it.
std::int64_t insert_channel(db::Conn& conn, std::int64_t workspace_id, std::int64_t created_by,
                            const std::string& now) {
  conn.prepare("INSERT INTO channels (workspace_id, data, created_at) VALUES (?1, ?2, ?3)")
      .bind(1, workspace_id)
      .bind(2, std::string_view(""))
      .bind(3, now)
      .run();
  const std::int64_t id = conn.last_insert_rowid();
  const json record{{"id", id},
                    {"workspace_id", workspace_id},
                    {"name", "general"},
                    {"description", "General discussion (dev seed)"},
                    {"kind", "channel"},
                    {"is_private", false},
                    {"created_by", created_by},
                    {"created_at", now},
                    {"updated_at", now},
                    {"archived_at", nullptr}};
  conn.prepare("UPDATE channels SET data = ?1 WHERE id = ?2")
      .bind(1, record.dump())
      .bind(2, id)
      .run();
  return id;
}

}  // namespace

void seed_dev_fixtures(db::Db& db) {
  auto conn = db.lock();
  const std::int64_t existing = with_context("seed: count users", [&] {
    return conn->query_int64("SELECT COUNT(*) FROM users").value_or(0);
  });
  // One user of any origin is enough to skip, so a workspace or channel deleted later is not put
  // back.
  if (existing > 0) {
    LOG_INFO("dev-seed: users table non-empty, skipping seed (this is normal on restart)",
             log::Field("existing", existing));
    return;
  }

  // Held by pointer so that BEGIN can run inside the lambda while the transaction outlives it.
  // Declared after conn, it is destroyed first, so a rollback still runs under the lock.
  auto tx =
      with_context("seed: begin tx", [&] { return std::make_unique<db::Transaction>(*conn); });
  // Taken once, so that all the rows carry the same time.
  const std::string now = utc_now_text();

  std::vector<std::int64_t> user_ids;
  for (const char* name : kNames) {
    user_ids.push_back(with_context(fmt::format("seed: insert user '{}'", name),
                                    [&] { return insert_user(*conn, name, now); }));
  }
  const std::int64_t workspace_id =
      with_context("seed: insert workspace", [&] { return insert_workspace(*conn, now); });
  const std::string workspace_membership = json{{"joined_at", now}, {"role", "member"}}.dump();
  for (const std::int64_t user_id : user_ids) {
    with_context(fmt::format("seed: workspace-add user {}", user_id), [&] {
      conn->prepare(
              "INSERT OR IGNORE INTO workspace_members (workspace_id, user_id, data) "
              "VALUES (?1, ?2, ?3)")
          .bind(1, workspace_id)
          .bind(2, user_id)
          .bind(3, workspace_membership)
          .run();
    });
  }
  const std::int64_t channel_id = with_context("seed: insert channel", [&] {
    return insert_channel(*conn, workspace_id, user_ids[0], now);
  });
  for (const std::int64_t user_id : user_ids) {
    // Built for each user, unlike the shared workspace text, because it holds the user's id. Of
    // the four users, the first gets "admin" and the other three "member".
    const json membership{{"channel_id", channel_id},
                          {"user_id", user_id},
                          {"role", user_id == user_ids[0] ? "admin" : "member"},
                          {"muted", false},
                          {"joined_at", now}};
    with_context(fmt::format("seed: channel-add user {}", user_id), [&] {
      conn->prepare("INSERT INTO channel_members (channel_id, user_id, data) VALUES (?1, ?2, ?3)")
          .bind(1, channel_id)
          .bind(2, user_id)
          .bind(3, membership.dump())
          .run();
    });
  }
  try {
    tx->commit();
  } catch (const std::exception& e) {
    // The transaction is still marked uncommitted here, so its destructor attempts the rollback as
    // this exception leaves.
    throw std::runtime_error(std::string("seed: commit tx: ") + e.what());
  }
  LOG_INFO("dev-seed: inserted fixtures", log::Field("users", user_ids.size()),
           log::Field("workspace_id", workspace_id), log::Field("channel_id", channel_id));
}

}  // namespace orvo
