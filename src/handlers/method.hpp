#pragma once
// What a method family contributes to the method table: names with their handlers. Every
// handler has the same three steps: it reads its input, decides and writes under one hold of the
// database lock (reading there the recipients of its events), and returns its result with its
// events, which are published once it has returned.

#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "call/call_context.hpp"
#include "call/preserialized.hpp"
#include "events/publication.hpp"

namespace orvo {

struct AppState;

using CallResult = std::variant<nlohmann::json, PreserializedText>;

struct HandlerResult {
  HandlerResult(nlohmann::json result) : value(std::move(result)) {}
  HandlerResult(PreserializedText result) : value(std::move(result)) {}
  HandlerResult(CallResult result, std::vector<Publication> published)
      : value(std::move(result)), events(std::move(published)) {}
  // `return {{"key", value}}` would make a JSON array here: handlers spell out `json{...}`.
  HandlerResult(nlohmann::json::initializer_list_t) = delete;

  CallResult value;
  std::vector<Publication> events;
};

// Handlers own their params and report failure by throwing RpcError.
using Handler = HandlerResult (*)(AppState& state, nlohmann::json params, const CallContext& call);

// Whether proxy mode lets a call without a resolved identity through.
enum class Access { CallerRequired, Open };

struct Method {
  std::string_view name;
  Handler handler;
  Access access = Access::CallerRequired;
};

}  // namespace orvo
