#pragma once
// Generic JSON-RPC 2.0 over HTTP/1.1 on a Unix stream socket.
//
// Calls are synchronous: each one runs on the calling thread with a private io_context, opens
// its own connection (nothing is pooled) and closes it when the exchange ends. The deadline
// bounds the whole call, connect included; when it passes the connection is closed at once and
// the call throws Timeout, whatever the peer is doing. Safe to use from a blocking worker
// thread; never call it on a thread that runs another io_context's handlers.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "orvo_proxy/error.hpp"

namespace orvo::proxy {

using Deadline = std::chrono::steady_clock::time_point;

// The text of the Timeout error every deadline miss carries.
inline constexpr std::string_view kTimeoutText = "proxy did not answer within the deadline";

class OpenRpcTransport {
 public:
  OpenRpcTransport(std::string socket_path, std::string request_path);
  // Moving carries the id counter along; a moved-from transport must not be used.
  OpenRpcTransport(OpenRpcTransport&& other) noexcept;
  OpenRpcTransport& operator=(OpenRpcTransport&& other) noexcept;

  // Sends {"jsonrpc":"2.0","method":…,"params":…,"id":n} (keys in that order, compact) as
  // POST {request_path} and returns the response's `result`. Ids come from a counter that
  // starts at 1, taken atomically, so one transport may be shared between threads.
  // Throws OpenRpcError: Serialization (params not encodable), Connection (connect failed),
  // Transport (send/receive failed, non-2xx status), Deserialization, RpcError,
  // InvalidResponse (see parse_rpc_response), Timeout (deadline passed, also when it already
  // had before the call).
  nlohmann::json call(std::string_view method, const nlohmann::json& params, Deadline deadline);

  const std::string& socket_path() const noexcept { return socket_path_; }
  const std::string& request_path() const noexcept { return request_path_; }

 private:
  std::string socket_path_;
  std::string request_path_;
  std::atomic<std::uint64_t> next_id_{1};
};

// Opens a connection to the Unix socket at `path` and closes it at once, so that an absent or
// dead peer fails fast. Throws Connection "Failed to connect to {path}: {os error}" or Timeout.
void probe_unix_socket(const std::string& path, Deadline deadline);

// Turns an HTTP answer into the call's `result`:
//   - status outside 200..299: Transport "HTTP {status} {reason} from {request_path}: {body}"
//     (the body with invalid UTF-8 replaced by U+FFFD; " {reason}" left out when empty);
//   - body not valid UTF-8: Deserialization "Response is not valid UTF-8: …";
//   - body not a JSON-RPC response object (needs `jsonrpc` string and `id`; `error`, when not
//     null, needs an integer `code` and a string `message`): Deserialization
//     "Failed to parse response: …";
//   - `error` present and not null: RpcError, even when `result` is there too;
//   - `result` absent or null: InvalidResponse "Response contains neither result nor error".
// The response id is not compared with the request's.
nlohmann::json parse_rpc_response(unsigned status, std::string_view reason, std::string_view body,
                                  std::string_view request_path);

}  // namespace orvo::proxy
