#pragma once
// Handlers in process: a fresh data directory holding the development fixtures (users 1-4,
// Alice, Bob, Carol and Dave; workspace 1; channel 1, #general, with all four as members) and
// calls dispatched as the pipeline dispatches them once it has settled the caller, in proxy
// mode. The usual way to test what a handler answers, writes and announces.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "await_result.hpp"
#include "blobs/storage.hpp"
#include "call/rpc_error.hpp"
#include "db/db.hpp"
#include "dev_seed/dev_seed.hpp"
#include "e2e/support/helpers.hpp"
#include "e2e/support/schema_check.hpp"
#include "e2e/support/server_process.hpp"
#include "events/event_bus.hpp"
#include "identity/caller_identity.hpp"
#include "pipeline/event_schema.hpp"
#include "pipeline/method_table.hpp"
#include "state/app_state.hpp"
#include "tables/group_rights.hpp"
#include "tables/groups.hpp"
#include "tables/row_counts.hpp"

namespace orvo::test {

class HandlerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    state_.db = open_database();
    state_.storage = std::make_unique<LocalBackend>(files());
    seed_dev_fixtures(*state_.db);
  }

  virtual std::unique_ptr<db::Db> open_database() { return db::open(database()); }

  std::filesystem::path database() const { return dir_.path() / "collab.db"; }
  // The root of the blob store.
  std::filesystem::path files() const { return dir_.path() / "files"; }

  // Puts the user into a group of its own holding `right` over `workspace_ids` (none: every
  // workspace); returns the group. Rights need no group row, and without one the group listings
  // and the ids of the groups a test makes are as they would be without the grant.
  std::int64_t grant(std::uint64_t user, std::string_view right,
                     std::vector<std::uint64_t> workspace_ids = {}) {
    const std::int64_t group = next_granted_group_++;
    auto conn = state_.db->lock();
    store::GroupMember membership;
    membership.group_id = group;
    membership.member_id = static_cast<std::int64_t>(user);
    membership.member_type = "user";
    store::groups::add_member(*conn, membership);
    store::group_rights::grant(*conn, group, {std::string(right), std::move(workspace_ids)});
    return group;
  }

  // Takes back what grant gave.
  void revoke(std::int64_t group) {
    auto conn = state_.db->lock();
    store::group_rights::clear(*conn, group);
    store::groups::remove(*conn, group);
  }

  // Runs SQL on the handlers' own connection, as an operator's tool would change the file.
  void exec(const std::string& sql) { state_.db->lock()->exec(sql); }

  // How many rows a main table holds (one that row_counts counts), as the metrics count them.
  std::int64_t stored_rows(std::string_view table) {
    auto conn = state_.db->lock();
    for (const auto& counted : store::row_counts::main_tables(*conn)) {
      if (counted.table == table) return counted.rows;
    }
    ADD_FAILURE() << "no row count for " << table;
    return -1;
  }

  // Every row of `sql`, read from a second connection: what the handlers left in the file.
  nlohmann::json rows(const std::string& sql) {
    auto db = open_db(database());
    return query_rows(db, sql);
  }

  // A subscriber of the event bus, and the envelopes it has received since (frames without
  // their length prefix), each held to the events schema.
  std::unique_ptr<EventBus::Subscription> listen() {
    return state_.bus.subscribe([] {});
  }
  std::vector<std::string> frames(EventBus::Subscription& subscription) {
    std::vector<Frame> out;
    subscription.take(out, 100, 1 << 20);
    std::vector<std::string> texts;
    const nlohmann::json& schema = events_schema();
    for (const auto& frame : out) {
      texts.push_back(frame->substr(4));
      for (const auto& violation :
           schema_violations(nlohmann::json::parse(texts.back()), schema, schema)) {
        ADD_FAILURE() << "envelope outside the events schema at " << violation;
      }
    }
    return texts;
  }

  // The context of a call from `caller` (none: an anonymous call), in the mode `state_` says.
  CallContext as(std::optional<std::uint64_t> caller) {
    CallContext context;
    context.caller.user_id = caller;
    context.caller.dev_mode = state_.dev_mode;
    if (caller) {
      auto conn = state_.db->lock();
      context.caller.identity = find_identity_by_id(*conn, *caller);
    }
    return context;
  }

  // The answer as JSON (a pre-serialized one parsed), events published to the bus; what the
  // handler throws is thrown here. Every answer is held to the discovery document's result
  // schema, so that each test also checks what the document promises about it.
  nlohmann::json call(std::string_view method, nlohmann::json params,
                      std::optional<std::uint64_t> caller = 1) {
    CallResult result = await_result(dispatch(method, state_, std::move(params), as(caller)));
    nlohmann::json answer;
    if (const auto* text = std::get_if<PreserializedText>(&result)) {
      answer = nlohmann::json::parse(text->text);
    } else {
      answer = std::move(std::get<nlohmann::json>(result));
    }
    if (answers_follow_document_) {
      const auto& document = discovery_document();
      for (const auto& violation :
           schema_violations(answer, result_schema(document, method), document)) {
        ADD_FAILURE() << method << " answers outside its documented result at " << violation;
      }
    }
    return answer;
  }

  // The handler's own result, its events not yet published.
  HandlerResult run(std::string_view method, nlohmann::json params,
                    std::optional<std::uint64_t> caller = 1) {
    const Method* found = find_method(method);
    if (found == nullptr) throw RpcError::method_not_found(std::string(method));
    const CallContext context = as(caller);
    if (found->handler.sync != nullptr)
      return found->handler.sync(state_, std::move(params), context);
    return await_result(found->handler.async(state_, std::move(params), context));
  }

  // The error's wire object, or null when the call succeeds. Like the pipeline, any other
  // failure answers as an internal error.
  nlohmann::json error_of(std::string_view method, nlohmann::json params,
                          std::optional<std::uint64_t> caller = 1) {
    try {
      call(method, std::move(params), caller);
    } catch (const RpcError& e) {
      return e.to_wire();
    } catch (const std::exception& e) {
      return RpcError::internal(e).to_wire();
    }
    return nullptr;
  }

  static const nlohmann::json& events_schema() {
    static const nlohmann::json schema = events_schema_document();
    return schema;
  }

  TempDir dir_;
  AppState state_;
  // The document describes records as the server writes them. A test that writes rows straight
  // into the file in some other shape clears this once it has, so that answers built from those
  // rows are not held to it.
  bool answers_follow_document_ = true;

 private:
  std::int64_t next_granted_group_ = 1'000'000;
};

}  // namespace orvo::test
