/*
 * Holds one process-wide set of counters, gauges and histograms, feeds it and renders it.
 * Recording code reaches the set through instruments(), either by reporting a finished commit
 * group or by keeping an OpenConnection alive, while write_instruments reads whichever set it is
 * passed. Values are read one after another, so a page rendered during updates can mix slightly
 * different moments.
 */
#include "metrics/instruments.hpp"

#include <cstdint>

namespace orvo::metrics {

namespace {

// Indexed like Listener and the open_connections array, so the order must stay the same in the
// three places.
constexpr std::array<std::string_view, 3> kListenerNames{"unix", "tcp", "events"};
// The histograms keep a span of these bounds, not a copy, so the arrays need static lifetime. A
// group of 3 is counted under bound 4, one of 300 in the overflow bucket.
constexpr std::array<std::uint64_t, 9> kGroupSizeBounds{1, 2, 4, 8, 16, 32, 64, 128, 256};
// Microseconds: an fsync on a quiet disk takes a few hundred, a busy one tens of thousands.
constexpr std::array<std::uint64_t, 14> kFlushBoundsUs{
    100, 250, 500, 1000, 2500, 5000, 10000, 25000, 50000, 100000, 250000, 500000, 1000000, 2500000};

}  // namespace

Instruments::Instruments() : commit_group_size(kGroupSizeBounds), commit_flush_us(kFlushBoundsUs) {}

Instruments& instruments() {
  // Built on the first call; the language makes that initialization happen once even when threads
  // race to it.
  static Instruments instance;
  return instance;
}

void record_commit_group(std::size_t size, std::chrono::steady_clock::duration flush) noexcept {
  Instruments& all = instruments();
  all.commit_groups.add();
  all.commit_group_size.observe(size);
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(flush).count();
  // A negative count would wrap to a huge unsigned value and spoil the sum, so it is recorded as
  // 0. The cast above drops fractions: 1999 ns counts as 1 microsecond.
  all.commit_flush_us.observe(micros > 0 ? static_cast<std::uint64_t>(micros) : 0);
}

// The reference stays valid because the gauge belongs to the static set. Copying is deleted, so
// one object's +1 is matched by one -1.
OpenConnection::OpenConnection(Listener listener)
    : gauge_(instruments().open_connections[static_cast<std::size_t>(listener)]) {
  gauge_.add(1);
}

OpenConnection::~OpenConnection() {
  gauge_.add(-1);
}

void write_instruments(ExpositionWriter& out, const Instruments& instruments) {
  out.family("orvo_open_connections", MetricType::Gauge,
             "Connections open now, by listener (unix: rpc.sock, tcp: the overlay listener, "
             "events: events.sock).");
  for (std::size_t i = 0; i < kListenerNames.size(); ++i) {
    out.sample("orvo_open_connections", {{"listener", kListenerNames[i]}},
               instruments.open_connections[i].value());
  }
  out.family("orvo_events_frames_sent_total", MetricType::Counter,
             "Event frames written to subscribers of events.sock, counted once per subscriber.");
  out.sample("orvo_events_frames_sent_total", {}, instruments.frames_sent.value());
  out.family("orvo_events_frames_dropped_total", MetricType::Counter,
             "Event frames that subscribers missed because they fell behind.");
  out.sample("orvo_events_frames_dropped_total", {}, instruments.frames_dropped.value());
  out.family("orvo_db_commit_groups_total", MetricType::Counter,
             "Grouped commits: each makes the writes of one or more calls durable at once.");
  out.sample("orvo_db_commit_groups_total", {}, instruments.commit_groups.value());
  out.family("orvo_db_commit_group_size", MetricType::Histogram,
             "Calls whose writes shared one grouped commit.");
  out.histogram("orvo_db_commit_group_size", {}, instruments.commit_group_size.snapshot(), 1);
  out.family("orvo_db_commit_flush_seconds", MetricType::Histogram,
             "Time to commit one group to disk.");
  // Flush times are stored in microseconds and the family promises seconds, hence 1e6; group sizes
  // above are plain counts and use 1.
  out.histogram("orvo_db_commit_flush_seconds", {}, instruments.commit_flush_us.snapshot(), 1e6);
}

}  // namespace orvo::metrics
