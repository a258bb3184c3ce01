// Per-call costs of the access pieces every request pays: the rate-limit check and reading a
// typical input record.

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "rate_limit/rate_limiter.hpp"
#include "validation/records.hpp"

namespace {

// The first argument runs through 0 to 999 and starts again, so the timing covers a thousand ids
// in turn rather than one id repeated.
void BM_CheckMethod(benchmark::State& state) {
  auto limiter = orvo::RateLimiter::new_tiered(1e12, 1e12, 1e12, 1e12);
  std::uint64_t user = 0;
  for (auto _ : state) {
    // Without DoNotOptimize the compiler could drop work whose result nobody reads.
    benchmark::DoNotOptimize(limiter.check_class(user++ % 1000, orvo::RateClass::Read));
  }
}
BENCHMARK(BM_CheckMethod);

void BM_ParseChannelCreate(benchmark::State& state) {
  // Built once, outside the timed loop, so that only parse_input is measured and not the building
  // of the JSON it reads.
  const nlohmann::json params{{"workspace_id", 1},
                              {"name", "  support-escalations  "},
                              {"description", "Tickets that need a second look from the team"},
                              {"kind", "channel"},
                              {"is_private", false},
                              {"caller_id", 42},
                              {"_orvo_user", "alice@orvo.test"}};
  for (auto _ : state) {
    benchmark::DoNotOptimize(orvo::parse_input<orvo::ChannelCreate>(params));
  }
}
BENCHMARK(BM_ParseChannelCreate);

}  // namespace
