/*
 * Builds errors by kind and renders each in two ways: a message and code for the client, and a
 * fuller text for what(). into_response is the last step for a failed call: it wraps the output of
 * to_wire in a JSON-RPC envelope. For internal errors it also logs the cause under a fresh trace
 * id, and the client receives that id in place of the cause.
 */
#include "call/rpc_error.hpp"

#include <unistd.h>

#include <atomic>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "log/log.hpp"
#include "util/error_chain.hpp"

namespace orvo {

namespace {

std::atomic<std::uint64_t> g_trace_counter{0};

constexpr std::string_view kTraceTarget = "orvo_roduzoriri_server::rpc_error";

}  // namespace

// what_ is computed by text(), which reads the three other members set here, so the class must
// declare what_ after them. `this->` is needed because the parameter hides the method, and by then
// it has been moved from.
RpcError::RpcError(Kind kind, std::string text, std::uint64_t retry_after_ms)
    : kind_(kind), text_(std::move(text)), retry_after_ms_(retry_after_ms), what_(this->text()) {}

RpcError RpcError::validation(std::string message) {
  return RpcError(Kind::Validation, std::move(message));
}

RpcError RpcError::validation(std::string message, nlohmann::json data) {
  RpcError e(Kind::Validation, std::move(message));
  // Copies of the exception share this constant object, so copying the error does not copy the
  // JSON.
  e.data_ = std::make_shared<const nlohmann::json>(std::move(data));
  return e;
}

RpcError RpcError::invalid_field(std::string message, std::string field, std::string reason) {
  return validation(std::move(message),
                    nlohmann::json{{"field", std::move(field)}, {"reason", std::move(reason)}});
}

RpcError RpcError::unauthenticated() {
  // The text stays empty because both renderings use fixed words for this kind.
  return RpcError(Kind::Unauthenticated, {});
}
RpcError RpcError::permission_denied(std::string text) {
  return RpcError(Kind::PermissionDenied, std::move(text));
}
RpcError RpcError::not_found(std::string text) {
  return RpcError(Kind::NotFound, std::move(text));
}
RpcError RpcError::conflict(std::string text) {
  return RpcError(Kind::Conflict, std::move(text));
}
RpcError RpcError::rate_limited(std::uint64_t retry_after_ms) {
  return RpcError(Kind::RateLimited, {}, retry_after_ms);
}
RpcError RpcError::method_not_found(std::string method) {
  return RpcError(Kind::MethodNotFound, std::move(method));
}
RpcError RpcError::invalid_request(std::string text) {
  return RpcError(Kind::InvalidRequest, std::move(text));
}

RpcError RpcError::internal(std::vector<std::string> chain) {
  return RpcError(Kind::Internal, join_chain(chain));
}

RpcError RpcError::internal(const std::exception& cause) {
  return internal(error_chain(cause));
}

// Call this from inside a catch block, since it reads the exception being handled. `context` goes
// first in the chain, ahead of the causes.
RpcError RpcError::internal_from_current(std::string context) {
  std::vector<std::string> chain{std::move(context)};
  const auto causes = error_chain(std::current_exception());
  chain.insert(chain.end(), causes.begin(), causes.end());
  return internal(std::move(chain));
}

int RpcError::code() const {
  return code_of(kind_);
}

int RpcError::code_of(Kind kind) {
  // Without a default label the compiler can warn when a new kind has no code here. The return
  // after the switch covers values outside the enum, which count as internal.
  switch (kind) {
    case Kind::Validation:
      return -32602;
    case Kind::Unauthenticated:
      return -32001;
    case Kind::PermissionDenied:
      return -32002;
    case Kind::NotFound:
      return -32003;
    case Kind::Conflict:
      return -32004;
    case Kind::RateLimited:
      return -32005;
    case Kind::MethodNotFound:
      return -32601;
    case Kind::InvalidRequest:
      return -32600;
    case Kind::Internal:
      return -32603;
  }
  return -32603;
}

// Internal leaves text_ out, so causes such as file paths or database messages stay on the server.
// Kinds under the default label send their text bare: "user_id required" here is "Validation:
// user_id required" in text().
std::string RpcError::wire_message() const {
  switch (kind_) {
    case Kind::Unauthenticated:
      return "Authentication required";
    case Kind::RateLimited:
      return fmt::format("Rate limited — retry in {} ms", retry_after_ms_);
    case Kind::MethodNotFound:
      return "Method not found: " + text_;
    case Kind::Internal:
      return "Internal error — please retry or contact support";
    default:
      return text_;
  }
}

std::string RpcError::text() const {
  switch (kind_) {
    case Kind::Validation:
      return "Validation: " + text_;
    case Kind::Unauthenticated:
      return "Unauthenticated";
    case Kind::PermissionDenied:
      return "Permission denied: " + text_;
    case Kind::NotFound:
      return "Not found: " + text_;
    case Kind::Conflict:
      return "Conflict: " + text_;
    case Kind::RateLimited:
      return fmt::format("Rate limited ({}ms)", retry_after_ms_);
    case Kind::MethodNotFound:
      return "Method not found: " + text_;
    case Kind::InvalidRequest:
      return "Invalid request: " + text_;
    case Kind::Internal:
      return "Internal: " + text_;
  }
  return text_;
}

const char* RpcError::what() const noexcept {
  return what_.c_str();
}

// `trace_id` is used for Internal alone and may be empty for the other kinds. Nothing is logged
// here, so an id passed in directly has no log line unless the caller writes one.
nlohmann::json RpcError::to_wire(std::string_view trace_id) const {
  nlohmann::json error{{"code", code()}, {"message", wire_message()}};
  switch (kind_) {
    case Kind::Validation:
      // Validation errors made from a message alone have no data, and the member is then left out
      // instead of being sent as null.
      if (data_) error["data"] = *data_;
      break;
    case Kind::RateLimited:
      error["data"] = {{"retry_after_ms", retry_after_ms_}};
      break;
    case Kind::Internal:
      error["data"] = {{"trace_id", trace_id}};
      break;
    default:
      break;
  }
  return error;
}

nlohmann::json RpcError::into_response(nlohmann::json id) const {
  std::string trace_id;
  if (kind_ == Kind::Internal) {
    // Relaxed order is enough: the increment is still atomic, so no two threads get the same
    // number, and no other memory depends on it.
    const auto number = g_trace_counter.fetch_add(1, std::memory_order_relaxed);
    trace_id = format_trace_id(static_cast<std::uint32_t>(::getpid()), number);
    // This line holds both the trace id and the cause, so it is the link from an id quoted by a
    // client back to what failed.
    ORVO_LOG(log::Level::Warn, kTraceTarget, "Internal RPC error", log::Field("trace_id", trace_id),
             log::Field("error", text_));
  }
  return {{"error", to_wire(trace_id)}, {"id", std::move(id)}, {"jsonrpc", "2.0"}};
}

std::string format_trace_id(std::uint32_t pid, std::uint64_t number) {
  // The low 16 bits of the pid fill four hex digits, so the counter starts at a fixed place: pid
  // 70000 and number 26 give "e11701a".
  return fmt::format("e{:04x}{:x}", pid & 0xffffu, number);
}

}  // namespace orvo
