#pragma once
// Handlers in process: a fresh data directory holding the development fixtures (users 1-4,
// Alice, Bob, Carol and Dave; workspace 1; channel 1, #general, with all four as members) and
// calls dispatched as the pipeline dispatches them once it has settled the caller, in proxy
// mode. The usual way to test what a handler answers, writes and announces.

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <variant>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "call/rpc_error.hpp"
#include "db/db.hpp"
#include "dev_seed/dev_seed.hpp"
#include "e2e/support/server_process.hpp"
#include "identity/caller_identity.hpp"
#include "rpc/method_table.hpp"
#include "state/app_state.hpp"
#include "storage/storage.hpp"

namespace orvo::test {

class HandlerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    state_.db = open_database();
    state_.storage = std::make_unique<LocalBackend>(dir_.path() / "files");
    seed_dev_fixtures(*state_.db);
  }

  virtual std::unique_ptr<db::Db> open_database() { return db::open(dir_.path() / "collab.db"); }

  // Puts the user into a new group holding `right` in every workspace.
  void grant(std::uint64_t user, std::string_view right) {
    auto conn = state_.db->lock();
    conn->prepare("INSERT INTO groups (name, data) VALUES ('granted', '{}')").run();
    const std::int64_t group = conn->last_insert_rowid();
    conn->prepare(
            "INSERT INTO group_members (group_id, member_id, member_type, data) "
            "VALUES (?1, ?2, 'user', '{}')")
        .bind(1, group)
        .bind(2, static_cast<std::int64_t>(user))
        .run();
    conn->prepare(
            "INSERT INTO group_rights (group_id, right, workspace_ids, data) "
            "VALUES (?1, ?2, '[]', '{}')")
        .bind(1, group)
        .bind(2, right)
        .run();
  }

  // The context of a call from `caller` (none: an anonymous call).
  CallContext as(std::optional<std::uint64_t> caller) {
    CallContext context;
    context.caller.user_id = caller;
    if (caller) {
      auto conn = state_.db->lock();
      context.caller.identity = find_identity_by_id(*conn, *caller);
    }
    return context;
  }

  // The answer as JSON (a pre-serialized one parsed), events published to the bus; what the
  // handler throws is thrown here.
  nlohmann::json call(std::string_view method, nlohmann::json params,
                      std::optional<std::uint64_t> caller = 1) {
    CallResult result = dispatch(method, state_, std::move(params), as(caller));
    if (const auto* text = std::get_if<PreserializedText>(&result)) {
      return nlohmann::json::parse(text->text);
    }
    return std::move(std::get<nlohmann::json>(result));
  }

  // The handler's own result, its events not yet published.
  HandlerResult run(std::string_view method, nlohmann::json params,
                    std::optional<std::uint64_t> caller = 1) {
    const Method* found = find_method(method);
    if (found == nullptr) throw RpcError::method_not_found(std::string(method));
    return found->handler(state_, std::move(params), as(caller));
  }

  // The error's wire object, or null when the call succeeds.
  nlohmann::json error_of(std::string_view method, nlohmann::json params,
                          std::optional<std::uint64_t> caller = 1) {
    try {
      call(method, std::move(params), caller);
    } catch (const RpcError& e) {
      return e.to_wire();
    }
    return nullptr;
  }

  TempDir dir_;
  AppState state_;
};

}  // namespace orvo::test
