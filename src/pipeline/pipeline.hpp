#pragma once
// The RPC pipeline: one POST /rpc body in, one JSON-RPC response out. It settles the caller
// into the call's context, dispatches, and counts and logs the call.
// It never throws; every failure becomes an error response.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "net/address.hpp"

namespace orvo {

struct AppState;
struct ParsedBody;

// The authentication headers as received: the first occurrence of each, raw bytes.
struct RpcHeaders {
  std::optional<std::string> user;     // X-Orvo-User
  std::optional<std::string> context;  // X-Orvo-Context
  std::optional<std::string> claims;   // X-Orvo-Claims
};

struct RpcTransport {
  // Only the Unix socket sits behind the authenticating proxy, so only there is
  // X-Orvo-User honoured.
  bool via_unix_socket = true;
  std::optional<net::SocketAddress> peer;  // TCP connections only
};

// One call across the threads it may take: a call tried first on an I/O thread and moved to a
// pool keeps its start time and pays its rate limit once.
struct RpcAttempt {
  std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
  bool admitted = false;  // past its rate limit
};

// Returns the serialized response object. `body_bytes` is the size of the body `body` was
// parsed from. Run on the call pool: its handler may read the database.
boost::asio::awaitable<std::string> handle_rpc(AppState& state, const RpcHeaders& headers,
                                               const RpcTransport& transport, nlohmann::json body,
                                               std::size_t body_bytes, RpcAttempt& attempt);

// The same inside a db::WaitFreeAttempt of `budget`, which never suspends: nothing when the call
// would have waited. It was then neither counted nor logged, and is to be run with `handle_rpc`
// and the same `attempt` on a thread that may wait.
boost::asio::awaitable<std::optional<std::string>> handle_rpc_without_waiting(
    AppState& state, const RpcHeaders& headers, const RpcTransport& transport, nlohmann::json body,
    std::size_t body_bytes, RpcAttempt& attempt, std::chrono::microseconds budget);

// Where a call runs, as read from its body. `PoolWrite` serves any call; the others only make
// the calls they name cheaper.
enum class CallPlace : std::uint8_t {
  // A method the table marks `Waiting::NonBlocking`, from a caller settled without the database
  // (found in an identity cache, or none at all), while the per-call log line is off: answered
  // on the I/O thread, which it cannot hold up.
  IoThread,
  // A method marked `Waiting::WaitFree` (common reads, and the typing relay), from such a caller
  // (or one the development user picker names): tried on the I/O thread with
  // `handle_rpc_without_waiting`, and moved to the call pool if it would wait or run long.
  IoThreadFirst,
  // On the call pool, whose threads read and build answers and never wait for a commit: any
  // other call of the read rate class or a typing relay, counted as read work ...
  PoolRead,
  // ... and everything else, including anything that is not plainly one call, counted as write
  // work.
  PoolWrite,
};
// A body short enough to be placed by its outline is parsed here, into `parsed`, once for the
// call; a longer one is left to be parsed where it runs.
CallPlace place_call(const AppState& state, const RpcHeaders& headers,
                     const RpcTransport& transport, std::string_view body,
                     std::optional<ParsedBody>& parsed);

}  // namespace orvo
