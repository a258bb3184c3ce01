// Typing indicators: relayed to the channel's members, never stored.

#include <array>

#include "app_state.hpp"
#include "fanout/fanout.hpp"
#include "handlers/families.hpp"
#include "rpc/params.hpp"
#include "rpc/rpc_error.hpp"

namespace orvo::handlers {

namespace {

using nlohmann::json;

std::string escaped_quoted(std::string_view text) {
  return json(text).dump(-1, ' ', false, json::error_handler_t::replace);
}

json typing_relay(AppState& state, json params, const CallContext&) {
  const auto caller = optional_id(params, "caller_id");
  if (!caller) throw RpcError::unauthenticated();
  const auto channel = optional_id(params, "channel_id");
  if (!channel) throw RpcError::invalid_field("channel_id required", "channel_id", "missing");
  const auto kind_it = params.find("kind");
  const std::string kind =
      kind_it != params.end() && kind_it->is_string() ? kind_it->get<std::string>() : "";
  if (kind == "start") {
    const auto name = params.find("user_name");
    fanout::dispatch(state, Audience::channel(*channel),
                     UserEvent::typing_start(*channel, *caller,
                                             name != params.end() && name->is_string()
                                                 ? name->get<std::string>()
                                                 : ""));
  } else if (kind == "stop") {
    fanout::dispatch(state, Audience::channel(*channel), UserEvent::typing_stop(*channel, *caller));
  } else {
    throw RpcError::invalid_field("invalid kind " + escaped_quoted(kind) + "; expected 'start' or 'stop'",
                                  "kind", "invalid");
  }
  return {{"ok", true}};
}

constexpr std::array kMethods{Method{"typing.relay", typing_relay}};

}  // namespace

std::span<const Method> typing_methods() { return kMethods; }

}  // namespace orvo::handlers
