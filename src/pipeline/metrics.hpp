#pragma once
// The server's metrics: the pipeline counts every answered call here, and GET /metrics on
// rpc.sock serves them, with the process-wide instruments, the sizes of the database and the
// blob store and the process figures, as one Prometheus text page.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "call/rpc_error.hpp"

namespace orvo {

struct AppState;

// Counts one answered call under its method name as received; a name outside the method table,
// "<missing>" included, counts as "unknown". `error` is the kind of its error response.
void count_call(std::string_view method, std::optional<RpcError::Kind> error,
                std::chrono::microseconds duration);

// The page. Reads file sizes, walks the blob store and reads /proc: run it off the I/O threads.
std::string render_metrics_page(const AppState& state);

}  // namespace orvo
