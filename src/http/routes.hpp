#pragma once
// The HTTP routes and their answers, apart from the sockets that carry them.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "blobs/blob_reader.hpp"
#include "pipeline/pipeline.hpp"

namespace orvo {
struct AppState;
}

namespace orvo::http {

inline constexpr std::size_t kMaxJsonBody = 2 * 1024 * 1024;
// The largest part of a blob that an answer holds at a time.
inline constexpr std::size_t kBodyChunk = 64 * 1024;

enum class Route {
  Health,
  Ready,
  Manifest,
  OpenRpc,
  EventsSchema,
  Metrics,
  Rpc,
  AttachmentDownload
};

struct RouteMatch {
  std::optional<Route> route;  // empty when the path or the method did not match
  unsigned status = 200;       // 404 or 405 when `route` is empty
  std::string_view allow;      // the allowed methods, for a 405
  std::string attachment_id;   // the `{id}` segment of a download
};

// `method` is the request method, `target` the request target (a query is ignored).
// GET routes also answer HEAD. /metrics and /ready exist only on the Unix socket
// (`via_unix_socket`); on the TCP listener they are unknown paths like any other.
RouteMatch match_route(std::string_view method, std::string_view target, bool via_unix_socket);

// The routes of metrics.sock, which any member of its group may reach: /health, /ready and
// /metrics as on the Unix socket; every other path is 404.
RouteMatch match_metrics_route(std::string_view method, std::string_view target);

// application/json or any application/...+json subtype; parameters allowed.
bool is_json_content_type(std::string_view content_type);

struct Answer {
  unsigned status = 200;
  std::string content_type;  // empty with an empty body
  std::string body;
  std::string_view allow;  // for a 405
  // Further response headers (name, value), sent as given: values must be header-safe.
  std::vector<std::pair<std::string, std::string>> headers;
  // The body's bytes after `body`, when it is too large to hold: read in parts of at most
  // kBodyChunk bytes off the I/O threads, one part at a time.
  std::unique_ptr<BlobReader> rest{};
};

// The health answer, the service manifest, the discovery document or the events schema (the
// last two parsed anew).
Answer answer_document(Route route, const AppState& state);

// GET /ready: 200 "ready" when the database takes a write, else 503 with the reason as one line
// of text. Probes the database when the last outcome is too old (see state/readiness.hpp), which
// blocks: run it off the I/O threads.
Answer answer_ready(AppState& state, std::chrono::steady_clock::time_point now);
// The same from the last outcome alone, for an I/O thread: nothing when a probe is due.
std::optional<Answer> answer_ready_known(const AppState& state,
                                         std::chrono::steady_clock::time_point now);

// GET /metrics: the Prometheus text page. Blocks on the file system: run it off the I/O threads.
Answer answer_metrics(const AppState& state);

// The request of a POST /rpc, as the HTTP layer read it.
struct RpcRequest {
  std::string_view content_type;
  bool body_too_large = false;
  std::string_view body;
  RpcHeaders headers;
  RpcTransport transport;
  // The body parsed already, when it was (see place_call): taken by the first attempt.
  std::optional<ParsedBody>* parsed = nullptr;
};

// POST /rpc: the body checks of the HTTP layer (415, 413, 400), then the pipeline. Reads the
// database: run it on the call pool.
boost::asio::awaitable<Answer> answer_rpc(AppState& state, const RpcRequest& request,
                                          RpcAttempt& attempt);

// The same without waiting, for an I/O thread, where it never suspends: nothing when the call
// would have waited, to be answered with `answer_rpc` and the same `attempt` where it may wait.
boost::asio::awaitable<std::optional<Answer>> answer_rpc_without_waiting(AppState& state,
                                                                         const RpcRequest& request,
                                                                         RpcAttempt& attempt);

// The 404 / 405 answer for a request that matched no route.
Answer answer_unrouted(const RouteMatch& match);

// The 503 answer to a request that arrives once the server has begun to stop.
Answer answer_stopping();

}  // namespace orvo::http
