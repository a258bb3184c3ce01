#include "pipeline/pipeline.hpp"

#include <algorithm>
#include <chrono>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "call/call_context.hpp"
#include "call/preserialized.hpp"
#include "call/rpc_error.hpp"
#include "db/db.hpp"
#include "identity/request_caller.hpp"
#include "log/log.hpp"
#include "pipeline/call_body.hpp"
#include "pipeline/method_table.hpp"
#include "pipeline/metrics.hpp"
#include "rate_limit/rate_limiter.hpp"
#include "state/app_state.hpp"
#include "util/echoed_text.hpp"

namespace orvo {

namespace {

using nlohmann::json;

constexpr std::string_view kMissingMethod = "<missing>";

// Larger bodies are never a call answered outright.
constexpr std::size_t kNonBlockingBodyLimit = 1024;
constexpr std::size_t kNonBlockingDepthLimit = 16;
constexpr std::size_t kReadOutlineBodyLimit = 16 * 1024;

// A name outside the table (unknown, or "<missing>") is classed by its verb.
RateClass rate_class_of(const Method* method, std::string_view name) {
  return method != nullptr ? method->rate : classify_method(name);
}

// Option-style rendering for the auth log line: None, or Some("text") with \ and " escaped.
std::string debug_option(const std::optional<std::string>& value) {
  if (!value) return "None";
  std::string text = "Some(\"";
  for (const char c : echoed(*value)) {
    if (c == '"' || c == '\\') text += '\\';
    if (c == '\t') {
      text += "\\t";
      continue;
    }
    text += c;
  }
  return text + "\")";
}

bool is_usable_id(const json& value) {
  return value.is_number_unsigned() ||
         (value.is_number_integer() && value.get<std::int64_t>() >= 0);
}

std::string dump(const json& value) {
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

// The id as answered: a text id is cut like any echoed text, and so is the compact text of a
// structured id, which then answers as that text.
json echoed_id(json id) {
  if (id.is_string()) return echoed(id.get_ref<const std::string&>());
  if (!id.is_structured()) return id;
  const std::string text = dump(id);
  std::string shown = echoed(text);
  if (shown == text) return id;
  return shown;
}

struct Envelope {
  json id = nullptr;
  std::optional<std::string> method;
  json params = json::object();
};

Envelope read_envelope(json& body) {
  Envelope envelope;
  if (!body.is_object()) return envelope;
  if (auto it = body.find("id"); it != body.end()) envelope.id = echoed_id(std::move(*it));
  if (auto it = body.find("method"); it != body.end() && it->is_string()) {
    envelope.method = it->get<std::string>();
  }
  if (auto it = body.find("params"); it != body.end()) envelope.params = std::move(*it);
  return envelope;
}

struct Call {
  AppState& state;
  RequestClaims claims;
  std::optional<net::Ipv6Bytes> tcp_peer;  // any TCP peer, IPv4 mapped, whether it counts or not
  Envelope envelope;
  std::optional<std::uint64_t> caller_id;  // once settled
};

// The development user picker: the client names its own caller.
std::optional<std::uint64_t> picked_user(const json& params) {
  if (!params.is_object()) return std::nullopt;
  const auto it = params.find("caller_id");
  if (it == params.end() || !is_usable_id(*it)) return std::nullopt;
  return it->get<std::uint64_t>();
}

Caller settle(Call& call) {
  AppState& state = call.state;
  json& params = call.envelope.params;
  Caller caller = settle_request_caller(state.identity_sources(), call.claims,
                                        state.dev_mode ? picked_user(params) : std::nullopt);
  // A call that a device or the proxy vouches for names its parameters, or has none.
  const bool vouched = proxy_user_claim(call.claims, state.dev_mode) ||
                       (caller.identity && caller.identity->device_addr);
  if (vouched) {
    if (params.is_null()) params = json::object();
    if (!params.is_object()) throw RpcError::invalid_request("params must be an object");
  }
  if (caller.proxy_user && call.envelope.method != "user.me") {
    throw RpcError::permission_denied(
        fmt::format("No orvo_roduzoriri account for '{}' — call user.me first to create one",
                    echoed(*caller.proxy_user)));
  }
  return caller;
}

Async<CallResult> run_call(Call& call, RpcAttempt& attempt, std::size_t body_bytes) {
  AppState& state = call.state;
  Envelope& envelope = call.envelope;
  if (!state.dev_mode) {
    if (envelope.params.is_object()) {
      // Only the transport names the caller.
      envelope.params.erase("caller_id");
      envelope.params.erase("_orvo_user");
    } else if (envelope.params.is_array()) {
      // Positional params would let a client place its own caller into an input record.
      throw RpcError::invalid_request("params must be an object in proxy mode");
    }
  }
  if (state.dev_mode && call.claims.user) {
    LOG_DEBUG(
        fmt::format("auth_mode=dev — ignoring X-Orvo-User='{}' (set --auth-mode=proxy to "
                    "honor it)",
                    echoed(*call.claims.user)));
  }

  CallContext context{settle(call), call.claims.device, call.tcp_peer, body_bytes};
  call.caller_id = context.caller.user_id;

  const std::string_view method_name = envelope.method ? *envelope.method : kMissingMethod;
  const Method* method = envelope.method ? find_method(*envelope.method) : nullptr;
  const RateClass rate_class = rate_class_of(method, method_name);
  std::optional<std::uint64_t> retry_after_ms;
  if (attempt.admitted) {
    // Paid on the thread that tried the call first.
  } else if (const auto caller = context.caller.user_id) {
    retry_after_ms = state.rate_limiter.check_class(*caller, rate_class);
  } else if (call.tcp_peer) {
    // Nobody stands in front of the TCP listener to limit its anonymous callers (sign-in
    // requests among them), so each peer address gets a budget. Calls on rpc.sock carry no
    // peer: they all come through the proxy, and one shared budget would let a single client
    // use up everyone's; only the proxy can tell its clients apart.
    retry_after_ms = state.rate_limiter.check_peer_class(*call.tcp_peer, rate_class);
  }
  if (retry_after_ms) throw RpcError::rate_limited(*retry_after_ms);
  attempt.admitted = true;

  if (!envelope.method) throw RpcError::invalid_request("missing method");
  if (method == nullptr) throw RpcError::method_not_found(echoed(*envelope.method));
  if (!state.dev_mode && !context.caller.identity && method->access != Access::Open) {
    throw RpcError::unauthenticated();
  }
  co_return co_await dispatch(*method, state, std::move(envelope.params), context);
}

// The response object's text with keys in the order dump would give them.
std::string response_with_result(const json& id, std::string_view result) {
  std::string text = R"({"id":)" + dump(id) + R"(,"jsonrpc":"2.0","result":)";
  text.append(result);
  text.push_back('}');
  return text;
}

// Bare when it is a JSON literal (null when the call has none), otherwise as text.
log::Field id_field(const json& id) {
  if (id.is_null() || id.is_number() || id.is_boolean()) {
    return log::Field::json_literal("rpc.id", dump(id));
  }
  return log::Field("rpc.id", echoed(id.is_string() ? id.get_ref<const std::string&>() : dump(id)));
}

void log_dispatch(std::string_view method, std::uint64_t duration_ms,
                  const std::optional<RpcError>& failure, std::optional<std::uint64_t> caller_id,
                  log::Field id) {
  std::vector<log::Field> fields{log::Field("rpc.method", method),
                                 log::Field("rpc.duration_ms", duration_ms),
                                 log::Field("rpc.status", failure ? "error" : "ok")};
  if (failure) fields.emplace_back("rpc.error_code", failure->code());
  if (caller_id) fields.emplace_back("rpc.caller_id", *caller_id);
  fields.push_back(std::move(id));
  log::emit(log::Level::Info, log::kTarget, "rpc.dispatch", fields);
}

void log_auth_headers(const std::optional<std::string>& user, std::uint64_t context,
                      const std::optional<std::string>& claims) {
  if (!user && !claims) return;
  LOG_INFO(
      fmt::format("Auth headers: X-Orvo-User={} X-Orvo-Context={} X-Orvo-Claims={} (claims "
                  "NOT yet honored by permission layer — Plan-1H follow-up)",
                  debug_option(user), context, debug_option(claims)));
}

// Whether the caller, as handle_rpc settles it, is known without the database: a device or a
// proxy user found in its identity cache, or no such claim at all.
bool caller_is_cached(const AppState& state, const RpcHeaders& headers,
                      const RpcTransport& transport) {
  const RequestClaims claims = read_request_claims(state.ostrale_auto, transport.via_unix_socket,
                                                   transport.peer, headers.user);
  if (claims.device) return state.peer_identity_cache.find(*claims.device).has_value();
  if (const auto user = proxy_user_claim(claims, state.dev_mode)) {
    return state.header_identity_cache.find(*user).has_value();
  }
  return true;
}

}  // namespace

CallPlace place_call(const AppState& state, const RpcHeaders& headers,
                     const RpcTransport& transport, std::string_view body,
                     std::optional<ParsedBody>& parsed) {
  // Longer bodies (uploads) are writes; the outline of a read stays well within this.
  if (body.size() > kReadOutlineBodyLimit) return CallPlace::PoolWrite;
  parsed = parse_call_body(body);
  const auto& outline = parsed->outline;
  if (!outline || outline->depth > kNonBlockingDepthLimit || !outline->method) {
    return CallPlace::PoolWrite;
  }
  const std::string_view name = *outline->method;
  const Method* method = find_method(name);
  const Waiting waiting = method != nullptr ? method->waiting : Waiting::Allowed;

  // The per-call log line goes to standard output, which may block.
  if (!log::enabled(log::Level::Info, log::kTarget) &&
      caller_is_cached(state, headers, transport)) {
    // The development user picker reads its caller: a call answered outright must not read.
    if (body.size() <= kNonBlockingBodyLimit && waiting == Waiting::NonBlocking &&
        !(state.dev_mode && outline->names_caller)) {
      return CallPlace::IoThread;
    }
    if (waiting == Waiting::WaitFree) return CallPlace::IoThreadFirst;
  }
  const RateClass kind = rate_class_of(method, name);
  return kind == RateClass::Read || kind == RateClass::Typing ? CallPlace::PoolRead
                                                              : CallPlace::PoolWrite;
}

namespace {

// Nothing only when `wait_free` gave up.
Async<std::optional<std::string>> answer_call(AppState& state, const RpcHeaders& headers,
                                              const RpcTransport& transport, json body,
                                              std::size_t body_bytes, RpcAttempt& attempt,
                                              const db::WaitFreeAttempt* wait_free) {
  RequestClaims caller_claims = read_request_claims(state.ostrale_auto, transport.via_unix_socket,
                                                    transport.peer, headers.user);
  // The TCP listener has no proxy in front of it: a device is known by its address alone.
  if (!transport.via_unix_socket) caller_claims.user.reset();
  const auto claims = usable_header(headers.claims);
  const auto context_text = usable_header(headers.context);
  const std::uint64_t context = context_text ? net::parse_u64(*context_text).value_or(0) : 0;
  log_auth_headers(caller_claims.user, context, claims);

  Call call{state, std::move(caller_claims), peer_key(transport.peer), read_envelope(body), {}};
  const std::string method_name =
      echoed(call.envelope.method.value_or(std::string(kMissingMethod)));

  CallResult result;
  std::optional<RpcError> failure;
  const db::ReadTimeWatch read_time;
  try {
    result = co_await run_call(call, attempt, body_bytes);
  } catch (const RpcError& e) {
    failure = e;
  } catch (const std::exception& e) {
    failure = RpcError::internal(e);
  }
  // Whatever came of a call that gave up may rest on a statement cut short.
  if (wait_free != nullptr && wait_free->gave_up()) co_return std::nullopt;
  // So may an answer the handler made without the rows of a read that ran too long.
  if (const auto limit = read_time.limit_passed()) {
    const db::ReadTimeLimitExceeded exceeded(*limit);
    LOG_WARN(exceeded.what(), log::Field("rpc.method", method_name));
    failure = RpcError::internal(exceeded);
  }
  // Taken before the id moves into the response.
  std::optional<log::Field> logged_id;
  if (log::enabled(log::Level::Info, log::kTarget)) logged_id = id_field(call.envelope.id);

  json response;
  std::optional<std::string> written;  // a response that needs no encoding
  if (failure) {
    response = failure->into_response(std::move(call.envelope.id));
  } else if (auto* text = std::get_if<PreserializedText>(&result)) {
    written = response_with_result(call.envelope.id, text->text);
  } else {
    response = {{"id", std::move(call.envelope.id)},
                {"jsonrpc", "2.0"},
                {"result", std::move(std::get<json>(result))}};
  }

  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(
                          std::chrono::steady_clock::now() - attempt.started)
                          .count();
  const std::optional<RpcError::Kind> error_kind =
      failure ? std::optional(failure->kind()) : std::nullopt;
  state.rpc_calls_total.fetch_add(1, std::memory_order_relaxed);
  state.add_latency_us(static_cast<std::uint64_t>(micros));
  if (failure) state.rpc_errors_total.fetch_add(1, std::memory_order_relaxed);
  count_call(method_name, error_kind, std::chrono::microseconds(micros));
  const auto duration_ms = static_cast<std::uint64_t>(micros / 1000);
  if (logged_id) {
    log_dispatch(method_name, duration_ms, failure, call.caller_id, std::move(*logged_id));
  }
  if (written) co_return std::move(*written);
  co_return dump(response);
}

}  // namespace

Async<std::string> handle_rpc(AppState& state, const RpcHeaders& headers,
                              const RpcTransport& transport, json body, std::size_t body_bytes,
                              RpcAttempt& attempt) {
  co_return *co_await answer_call(state, headers, transport, std::move(body), body_bytes, attempt,
                                  nullptr);
}

Async<std::optional<std::string>> handle_rpc_without_waiting(
    AppState& state, const RpcHeaders& headers, const RpcTransport& transport, json body,
    std::size_t body_bytes, RpcAttempt& attempt, std::chrono::microseconds budget) {
  const db::WaitFreeAttempt wait_free(budget);
  co_return co_await answer_call(state, headers, transport, std::move(body), body_bytes, attempt,
                                 &wait_free);
}

}  // namespace orvo
