#pragma once
// The method table: every JSON-RPC method name the server dispatches, with its handler.
// Each handler family contributes its own table (handlers/families.hpp); names are matched
// byte for byte.

#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "handlers/method.hpp"

namespace orvo {

// nullptr for a name that is not in the table.
const Method* find_method(std::string_view name);

// Every dispatched name, in table order.
std::vector<std::string_view> method_names();

// Runs the named method and publishes its events; throws RpcError (MethodNotFound for an
// unknown name).
Async<CallResult> dispatch(std::string_view name, AppState& state, nlohmann::json params,
                           const CallContext& call);
// The same for a method already found.
Async<CallResult> dispatch(const Method& method, AppState& state, nlohmann::json params,
                           const CallContext& call);

}  // namespace orvo
