#pragma once
// RpcError: the one error type of handlers and the pipeline. Handlers throw it; the pipeline
// turns it into a JSON-RPC error object. Any other exception escaping a handler becomes
// `internal` there.

#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace orvo {

class RpcError : public std::exception {
 public:
  enum class Kind : std::uint8_t {
    Validation,
    Unauthenticated,
    PermissionDenied,
    NotFound,
    Conflict,
    RateLimited,
    MethodNotFound,
    InvalidRequest,
    Internal,
  };

  static RpcError validation(std::string message);
  static RpcError validation(std::string message, nlohmann::json data);
  // Validation about one parameter: data {"field": field, "reason": reason}.
  static RpcError invalid_field(std::string message, std::string field, std::string reason);
  static RpcError unauthenticated();
  static RpcError permission_denied(std::string message);
  static RpcError not_found(std::string message);
  static RpcError conflict(std::string message);
  static RpcError rate_limited(std::uint64_t retry_after_ms);
  static RpcError method_not_found(std::string method);
  static RpcError invalid_request(std::string message);
  // An underlying failure; only its trace id reaches the client. `chain` is the failure's
  // message followed by its causes.
  static RpcError internal(std::vector<std::string> chain);
  static RpcError internal(const std::exception& cause);
  // `context` in front of the failure currently being handled (call inside a catch block).
  static RpcError internal_from_current(std::string context);

  Kind kind() const { return kind_; }
  int code() const;
  // The JSON-RPC code of each kind.
  static int code_of(Kind kind);
  // The message the client sees.
  std::string wire_message() const;
  // The text form used in logs: "Not found: ...", "Internal: a: b", ...
  std::string text() const;
  const char* what() const noexcept override;
  // The text as raised: the message, the method name, or the underlying error and its causes.
  const std::string& detail() const { return text_; }
  // RateLimited only: how long until the call would be let through.
  std::uint64_t retry_after_ms() const { return retry_after_ms_; }

  // The JSON-RPC error object {code, data?, message}; an internal error's data is
  // {"trace_id": trace_id}.
  nlohmann::json to_wire(std::string_view trace_id = {}) const;
  // The complete response {error, id, jsonrpc}, made once per answered error: an internal
  // error takes the next trace number here and its cause is logged under it.
  nlohmann::json into_response(nlohmann::json id) const;

 private:
  RpcError(Kind kind, std::string text, std::uint64_t retry_after_ms = 0);

  Kind kind_;
  std::string text_;                            // message, method name, or joined chain
  std::uint64_t retry_after_ms_;                // RateLimited only
  std::shared_ptr<const nlohmann::json> data_;  // Validation only
  std::string what_;
};

// "e" + low 16 bits of the process id (4 hex digits) + the trace number in hex.
std::string format_trace_id(std::uint32_t pid, std::uint64_t number);

}  // namespace orvo
