// The event bus: envelopes published and delivered to 1, 10 and 50 subscribers, and what a
// handler pays to publish (building and serializing one envelope).

#include <atomic>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "events/event_bus.hpp"
#include "events/fanout.hpp"

namespace {

// Subscribers drain in batches on their own threads, as the socket writers do.
void BM_PublishAndDeliver(benchmark::State& state) {
  const auto subscribers = static_cast<std::size_t>(state.range(0));
  constexpr std::size_t kBatch = 1000;
  orvo::EventBus bus(1024, std::size_t{64} << 20);
  std::atomic<bool> stop{false};
  std::atomic<std::uint64_t> delivered{0};
  std::vector<std::thread> readers;
  std::vector<std::unique_ptr<orvo::EventBus::Subscription>> subscriptions;
  for (std::size_t i = 0; i < subscribers; ++i) subscriptions.push_back(bus.subscribe([] {}));
  for (auto& subscription : subscriptions) {
    readers.emplace_back([&, sub = subscription.get()] {
      std::vector<orvo::Frame> frames;
      while (!stop.load(std::memory_order_relaxed)) {
        frames.clear();
        const auto skipped = sub->take(frames, 64, std::size_t{1} << 20);
        delivered.fetch_add(frames.size() + skipped, std::memory_order_relaxed);
        if (frames.empty() && skipped == 0) std::this_thread::yield();
      }
    });
  }
  const auto frame = std::make_shared<const std::string>(
      orvo::serialize_envelope({1, 2, 3, 4}, orvo::UserEvent::typing_start(12, 2, "Alice")));
  std::uint64_t published = 0;
  for (auto _ : state) {
    for (std::size_t i = 0; i < kBatch; ++i) bus.publish(frame);
    published += kBatch;
    // Wait until every subscriber has seen (or skipped past) the batch.
    while (delivered.load(std::memory_order_relaxed) < published * subscribers)
      std::this_thread::yield();
  }
  stop = true;
  for (auto& reader : readers) reader.join();
  state.SetItemsProcessed(static_cast<std::int64_t>(published));
  state.counters["deliveries_per_s"] =
      benchmark::Counter(static_cast<double>(published * subscribers), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_PublishAndDeliver)->Arg(1)->Arg(10)->Arg(50)->UseRealTime();

void BM_SerializeEnvelope(benchmark::State& state) {
  const std::vector<std::uint64_t> recipients{1, 2, 3, 4, 5, 6, 7, 8};
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        orvo::serialize_envelope(recipients, orvo::UserEvent::typing_start(12, 2, "Alice")));
  }
}
BENCHMARK(BM_SerializeEnvelope);

}  // namespace
