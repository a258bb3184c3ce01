/*
 * Fills an empty database with a fixed set of users, one workspace and one channel, in a single
 * write transaction on one locked connection. Rows go in by dependency: users first, then the
 * workspace and its memberships, then the channel and its memberships, since later rows carry the
 * ids returned by earlier inserts. Steps run through with_context, so a failure surfaces with the
 * name of the step that broke, and the unwinding transaction undoes the rows already written.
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
#include "tables/channels.hpp"
#include "tables/row_counts.hpp"
#include "tables/users.hpp"
#include "tables/workspaces.hpp"
#include "util/error_chain.hpp"
#include "util/time.hpp"

namespace orvo {

namespace {

using nlohmann::json;

constexpr std::array<const char*, 4> kNames{"Alice", "Bob", "Carol", "Dave"};

std::string address_of(std::string_view name) {
  std::string local;
  for (const char c : name) local += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return local + "@" + kDevMailDomain;
}

// Runs `step`, wrapping any failure in `context`.
template <typename Step>
auto with_context(const std::string& context, Step step) {
  // A value returned by the step passes straight through, so one wrapper serves both inserts that
  // yield an id and steps that yield nothing.
  try {
    return step();
  } catch (...) {
    rethrow_with_context(context);
  }
}

std::int64_t insert_user(db::Conn& conn, std::string_view name, const std::string& now) {
  const std::string address = address_of(name);
  store::User user;
  user.name = name;
  user.email = address;
  user.alias = name;
  user.external_id = address;
  user.avatar_url = "";
  user.color = "#3b82f6";
  user.status = "offline";
  user.status_text = "";
  user.created_at = now;
  // The database is empty, so no name can be taken yet.
  const auto created = store::users::create_for_proxy(conn, std::move(user));
  // Thrown inside the caller's with_context step, so it leaves with that user's name attached.
  if (!created) throw std::runtime_error("the name is already another user's");
  return *created->id;
}

std::int64_t insert_workspace(db::Conn& conn, const std::string& now) {
  store::Workspace workspace;
  workspace.name = "General";
  workspace.description = "Default workspace (dev seed)";
  workspace.avatar_url = "";
  workspace.created_at = now;
  workspace.updated_at = now;
  return *store::workspaces::create(conn, std::move(workspace)).id;
}

std::int64_t insert_channel(db::Conn& conn, std::int64_t workspace_id, std::int64_t created_by,
                            const std::string& now) {
  store::Channel channel;
  channel.workspace_id = workspace_id;
  channel.name = "general";
  channel.description = "General discussion (dev seed)";
  channel.kind = "channel";
  channel.rest = json{{"is_private", false}};
  channel.created_by = created_by;
  channel.created_at = now;
  channel.updated_at = now;
  channel.archived_at = store::kNull;
  return *store::channels::create(conn, std::move(channel)).id;
}

}  // namespace

void seed_dev_fixtures(db::Db& db) {
  auto conn = db.lock();
  const std::int64_t existing =
      with_context("seed: count users", [&] { return store::row_counts::users(*conn); });
  if (existing > 0) {
    LOG_INFO("dev-seed: users table non-empty, skipping seed (this is normal on restart)",
             log::Field("existing", existing));
    return;
  }

  // Declared after the connection guard and so destroyed before it: if a later step throws, the
  // rollback runs while the connection is still held.
  auto tx =
      with_context("seed: begin tx", [&] { return std::make_unique<db::Transaction>(*conn); });
  // One timestamp for the whole seed, so its rows agree on when they were created.
  const std::string now = utc_now_text();

  // Ids keep the order of kNames, so user_ids[0] is Alice; she becomes the channel's creator and
  // its admin below.
  std::vector<std::int64_t> user_ids;
  for (const char* name : kNames) {
    user_ids.push_back(with_context(fmt::format("seed: insert user '{}'", name),
                                    [&] { return insert_user(*conn, name, now); }));
  }
  const std::int64_t workspace_id =
      with_context("seed: insert workspace", [&] { return insert_workspace(*conn, now); });
  store::WorkspaceMembership workspace_membership;
  workspace_membership.joined_at = now;
  workspace_membership.role = "member";
  for (const std::int64_t user_id : user_ids) {
    with_context(fmt::format("seed: workspace-add user {}", user_id), [&] {
      store::workspaces::add_member(*conn, workspace_id, static_cast<std::uint64_t>(user_id),
                                    workspace_membership);
    });
  }
  const std::int64_t channel_id = with_context("seed: insert channel", [&] {
    return insert_channel(*conn, workspace_id, user_ids[0], now);
  });
  for (const std::int64_t user_id : user_ids) {
    store::ChannelMember membership;
    membership.channel_id = channel_id;
    membership.user_id = user_id;
    membership.role = user_id == user_ids[0] ? "admin" : "member";
    membership.rest = json{{"muted", false}};
    membership.joined_at = now;
    with_context(fmt::format("seed: channel-add user {}", user_id),
                 [&] { store::channels::add_member(*conn, membership); });
  }
  // A commit that throws leaves the transaction marked uncommitted, so its destructor still
  // attempts the rollback as this error passes through.
  try {
    tx->commit();
  } catch (const std::exception& e) {
    throw std::runtime_error(std::string("seed: commit tx: ") + e.what());
  }
  LOG_INFO("dev-seed: inserted fixtures", log::Field("users", user_ids.size()),
           log::Field("workspace_id", workspace_id), log::Field("channel_id", channel_id));
}

}  // namespace orvo
