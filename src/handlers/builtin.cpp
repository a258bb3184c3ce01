// The methods answered by the server itself: health, discovery, ping and metrics. They ignore
// their params and the caller.

#include <array>

#include <nlohmann/json.hpp>

#include "call/rpc_error.hpp"
#include "handlers/families.hpp"
#include "state/app_state.hpp"
#include "tables/row_counts.hpp"

namespace orvo::handlers {

namespace {

using nlohmann::json;

// Registered as non_blocking below, so database or file work does not belong here.
HandlerResult rpc_health(AppState& state, json, const CallContext&) {
  return json{
      {"service", "orvo_roduzoriri"}, {"status", "ok"}, {"uptime_secs", state.uptime_secs()}};
}

HandlerResult rpc_discover(AppState& state, json, const CallContext&) {
  // The document is prepared elsewhere and must be in place before the first call; each call only
  // hands it out.
  return *state.openrpc;
}

HandlerResult system_ping(AppState&, json, const CallContext&) {
  return json{{"pong", true}};
}

HandlerResult system_metrics(AppState& state, json, const CallContext&) {
  json result = json::object();
  {
    auto conn = state.db->read();
    try {
      for (const auto& [table, rows] : store::row_counts::main_tables(*conn)) {
        result[std::string(table)] = rows;
      }
    } catch (const std::exception& e) {
      // One failing count fails the whole call, so a client never takes a partial set of row
      // counts for a full one.
      throw RpcError::internal(e);
    }
    // Three separate loads, not one snapshot: calls finishing in between can leave the figures
    // slightly out of step.
    const std::uint64_t calls = state.rpc_calls_total.load();
    const std::uint64_t errors = state.rpc_errors_total.load();
    const std::uint64_t latency_us = state.rpc_latency_us_total.load();
    result["rpc_calls_total"] = calls;
    result["rpc_errors_total"] = errors;
    // Microseconds per call, then milliseconds: 10000 us over 4 calls gives 2500 us, or 2.5 ms.
    // Before the first counted call the answer is 0.0, which avoids dividing by zero.
    result["avg_latency_ms"] =
        calls == 0 ? 0.0 : static_cast<double>(latency_us) / static_cast<double>(calls) / 1000.0;
  }
  result["uptime_secs"] = state.uptime_secs();
  return result;
}

constexpr std::array kMethods{
    Method{"rpc.health", rpc_health, "Liveness of the service with its uptime."}
        .open()
        .limited_as(RateClass::Read)
        .only_reads()
        .non_blocking(),
    Method{"rpc.discover", rpc_discover, "This OpenRPC document."}
        .open()
        .limited_as(RateClass::Read)
        .only_reads(),
    Method{"system.ping", system_ping, "Answers at once; for connectivity checks."}
        .open()
        .only_reads()
        .non_blocking(),
    Method{"system.metrics", system_metrics,
           "Row counts of the main tables and the RPC counters since start."}
        .open()
        .limited_as(RateClass::Read)
        .only_reads(),
};

}  // namespace

// The span points at a constant array with static storage, so it stays valid for the whole run.
std::span<const Method> builtin_methods() {
  return kMethods;
}

}  // namespace orvo::handlers
