#pragma once
// The method table: every JSON-RPC method name the server dispatches, with its handler.
// Each handler family contributes its own table (handlers/families.hpp); names are matched
// byte for byte.

#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "call/call_context.hpp"

namespace orvo {

struct AppState;

// Handlers own their params, return the result and report failure by throwing RpcError.
using Handler = nlohmann::json (*)(AppState& state, nlohmann::json params, const CallContext& call);

// Whether proxy mode lets a call without a resolved identity through.
enum class Access { CallerRequired, Open };

struct Method {
  std::string_view name;
  Handler handler;
  Access access = Access::CallerRequired;
};

// nullptr for a name that is not in the table.
const Method* find_method(std::string_view name);

// Every dispatched name, in table order.
std::vector<std::string_view> method_names();

// Runs the named method; throws RpcError (MethodNotFound for an unknown name).
nlohmann::json dispatch(std::string_view name, AppState& state, nlohmann::json params,
                        const CallContext& call);

}  // namespace orvo
