#pragma once
// AppState: the state shared by every request, built once at start-up and alive until exit.
// Mutable parts carry their own synchronisation: the database its lock, the rate limiter and
// the identity caches theirs, the counters are atomics.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>

#include <nlohmann/json_fwd.hpp>

#include "blobs/storage.hpp"
#include "db/db.hpp"
#include "events/event_bus.hpp"
#include "identity/identity_cache.hpp"
#include "identity/resolve.hpp"
#include "rate_limit/rate_limiter.hpp"
#include "rate_limit/window_limiter.hpp"
#include "state/readiness.hpp"

namespace orvo::threads {
class WorkPool;
}

namespace orvo {

struct AppState {
  std::chrono::steady_clock::time_point started_at = std::chrono::steady_clock::now();
  // The discovery document parsed at start-up; an empty object when it did not parse.
  std::shared_ptr<const nlohmann::json> openrpc;
  std::unique_ptr<StorageBackend> storage;
  std::unique_ptr<db::Db> db;
  // Read only for the sizes on the metrics page; empty where a test builds the state by hand.
  std::filesystem::path database_path;
  std::filesystem::path blob_root;
  // Held for subscribers that fall behind: up to 1024 frames and 64 MiB.
  EventBus bus{1024, std::size_t{64} << 20};

  std::atomic<std::uint64_t> rpc_calls_total{0};
  std::atomic<std::uint64_t> rpc_errors_total{0};
  std::atomic<std::uint64_t> rpc_latency_us_total{0};  // saturates at the maximum

  RateLimiter rate_limiter = RateLimiter::new_tiered(600, 60, 60, 60);
  // Sign-in links per address (trimmed, lower-cased, as a digest): 5 in any 15 minutes. Each
  // request replaces the person's pending link, so a flood would lock them out.
  WindowLimiter magic_link_limiter{5, std::chrono::minutes(15), 65536};
  HeaderIdentityCache header_identity_cache;
  PeerIdentityCache peer_identity_cache;
  Readiness readiness;

  bool dev_mode = false;
  bool ostrale_auto = false;  // the TCP listener was bound with "auto:PORT"

  // The file pool: blocking file and network work (blob writes and their flushes, streamed
  // download reads, the readiness probe, proxy look-ups, background tasks), so that neither the
  // I/O threads nor the call pool wait on it. Last: it ends first, while
  // everything its work touches is still here.
  struct EndPool {
    void operator()(threads::WorkPool* pool) const;
  };
  std::unique_ptr<threads::WorkPool, EndPool> files = start_file_pool();

  static std::unique_ptr<threads::WorkPool, EndPool> start_file_pool();

  IdentitySources identity_sources() {
    return {*db, peer_identity_cache, header_identity_cache, dev_mode};
  }
  std::uint64_t uptime_secs() const;
  void add_latency_us(std::uint64_t micros);
};

}  // namespace orvo
