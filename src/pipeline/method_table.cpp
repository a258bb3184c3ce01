/*
 * Joins the handler families into one table and runs calls through it. The table holds pointers to
 * the families' Method entries and views of their names, so those entries must outlive it. A
 * dispatched call finds its method, runs the handler, publishes the events it returned and then
 * hands back the value.
 */
#include "pipeline/method_table.hpp"

#include <initializer_list>
#include <stdexcept>
#include <string>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "call/rpc_error.hpp"
#include "db/db.hpp"
#include "handlers/families.hpp"
#include "state/app_state.hpp"

namespace orvo {

namespace {

struct Table {
  // Keeps the order of the families for listing, which the hash map beside it cannot do.
  std::vector<const Method*> ordered;
  std::unordered_map<std::string_view, const Method*> by_name;
};

const Table& table() {
  // Built once, on first use, even when several threads arrive together. If building throws, the
  // next call tries again.
  static const Table instance = [] {
    Table t;
    for (const auto family :
         {handlers::builtin_methods(), handlers::workspace_methods(), handlers::user_methods(),
          handlers::group_methods(), handlers::group_rights_methods(), handlers::channel_methods(),
          handlers::message_methods(), handlers::thread_methods(), handlers::read_methods(),
          handlers::document_methods(), handlers::attachment_methods(), handlers::cleanup_methods(),
          handlers::presence_methods(), handlers::typing_methods(), handlers::federation_methods(),
          handlers::auth_methods()}) {
      // Must stay a reference: the address taken below has to be that of the family's own entry,
      // not of a loop copy.
      for (const Method& method : family) {
        // emplace keeps the first entry and reports false for a repeated name. Throwing stops the
        // order of the families from silently deciding which handler wins.
        if (!t.by_name.emplace(method.name, &method).second) {
          throw std::logic_error("method listed twice: " + std::string(method.name));
        }
        t.ordered.push_back(&method);
      }
    }
    return t;
  }();
  return instance;
}

}  // namespace

const Method* find_method(std::string_view name) {
  const auto& by_name = table().by_name;
  const auto it = by_name.find(name);
  return it == by_name.end() ? nullptr : it->second;
}

std::vector<std::string_view> method_names() {
  std::vector<std::string_view> names;
  for (const Method* method : table().ordered) names.push_back(method->name);
  return names;
}

Async<CallResult> dispatch(std::string_view name, AppState& state, nlohmann::json params,
                           const CallContext& call) {
  const Method* method = find_method(name);
  if (method == nullptr) throw RpcError::method_not_found(std::string(name));
  co_return co_await dispatch(*method, state, std::move(params), call);
}

Async<CallResult> dispatch(const Method& method, AppState& state, nlohmann::json params,
                           const CallContext& call) {
  HandlerResult result;
  // A method without an async handler must have a sync one, since that is called without a check.
  if (method.handler.async != nullptr) {
    result = co_await method.handler.async(state, std::move(params), call);
  } else {
    result = method.handler.sync(state, std::move(params), call);
  }
  // A call that gave up without waiting runs again, and publishes then.
  if (db::wait_free_gave_up()) co_return std::move(result.value);
  // Reached only after the handler has returned, so a handler that throws publishes nothing.
  for (const Publication& publication : result.events) publish(state.bus, publication);
  co_return std::move(result.value);
}

}  // namespace orvo
