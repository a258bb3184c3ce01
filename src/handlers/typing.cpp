// Typing indicators: relayed to the channel's members, never stored.

#include <array>

#include "call/params.hpp"
#include "call/rpc_error.hpp"
#include "events/fanout.hpp"
#include "handlers/families.hpp"
#include "state/app_state.hpp"
#include "util/unicode.hpp"
#include "validation/text_types.hpp"

namespace orvo::handlers {

namespace {

using nlohmann::json;

std::string escaped_quoted(std::string_view text) {
  return json(text).dump(-1, ' ', false, json::error_handler_t::replace);
}

UserEvent typing_event(const json& params, std::uint64_t channel, std::uint64_t caller) {
  const auto kind_it = params.find("kind");
  const std::string kind =
      kind_it != params.end() && kind_it->is_string() ? kind_it->get<std::string>() : "";
  if (kind == "start") {
    const auto name = params.find("user_name");
    std::string user_name;
    if (name != params.end() && name->is_string()) {
      // Cut to a display name's length: every subscriber is sent, and the event ring holds, a
      // copy of this text, so a client must not be able to make it megabytes long.
      user_name = grapheme_prefix(name->get_ref<const std::string&>(), kNameMaxChars);
    }
    return UserEvent::typing_start(channel, caller, std::move(user_name));
  }
  if (kind == "stop") return UserEvent::typing_stop(channel, caller);
  throw RpcError::invalid_field(
      "invalid kind " + escaped_quoted(kind) + "; expected 'start' or 'stop'", "kind", "invalid");
}

HandlerResult typing_relay(AppState& state, json params, const CallContext& call) {
  const auto caller = call.caller.user_id;
  if (!caller) throw RpcError::unauthenticated();
  const auto channel = optional_id(params, "channel_id");
  if (!channel) throw RpcError::invalid_field("channel_id required", "channel_id", "missing");
  UserEvent event = typing_event(params, *channel, *caller);
  // A relay writes nothing: with nobody listening it need not read the audience either.
  Outbox events(state.bus);
  if (events.listening()) {
    auto conn = state.db->read();
    events.to_channel(*conn, *channel, std::move(event));
  }
  return {json{{"ok", true}}, events.take()};
}

constexpr std::array kMethods{
    Method{"typing.relay", typing_relay,
           "Tells the channel's members that the caller started or stopped typing."}
        .limited_as(RateClass::Typing)
        .only_reads()
        .wait_free(),
};

}  // namespace

std::span<const Method> typing_methods() {
  return kMethods;
}

}  // namespace orvo::handlers
