#pragma once
// What a method family contributes to the method table: names with their handlers.

#include <string_view>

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

}  // namespace orvo
