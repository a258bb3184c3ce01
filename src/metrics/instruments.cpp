/*
 * Feeds and renders one process-wide set of counters, gauges and histograms. The recording
 * functions and the counting tokens reach that set through instruments() and update it with
 * relaxed atomics, so threads need no lock between them. Queue depth, work and connections go up
 * and down, so their updates come in pairs: the tokens pair them by lifetime, the write queue by
 * two calls. write_instruments reads a set given to it and turns enum-indexed arrays into labelled
 * samples, which makes the order of the name tables below part of the contract.
 */
#include "metrics/instruments.hpp"

#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>

namespace orvo::metrics {

namespace {

// Indexed by Listener, so the order must follow that enum; swapping two names would still compile
// and put counts under the wrong label. The tables for work kinds and outcomes below depend on
// their enums in the same way.
constexpr std::array<std::string_view, 4> kListenerNames{"unix", "tcp", "events", "metrics"};
constexpr std::array<std::string_view, kWorkKinds> kWorkKindNames{"io", "read", "write", "file"};
constexpr std::array<std::string_view, 2> kCleanupOutcomeNames{"done", "failed"};
constexpr std::array<std::string_view, 3> kPurgeOutcomeNames{"done", "deferred", "failed"};
// Upper bounds, inclusive: a group of 3 calls lands in the bucket for 4, and one of 300 in the
// overflow bucket. Histogram keeps a span of its bounds rather than a copy, so these arrays need
// static storage.
constexpr std::array<std::uint64_t, 9> kGroupSizeBounds{1, 2, 4, 8, 16, 32, 64, 128, 256};
// Microseconds: an fsync on a quiet disk takes a few hundred, a busy one tens of thousands.
constexpr std::array<std::uint64_t, 14> kFlushBoundsUs{
    100, 250, 500, 1000, 2500, 5000, 10000, 25000, 50000, 100000, 250000, 500000, 1000000, 2500000};
// Microseconds: an idle writer takes a write at once; behind a slow flush it waits for one.
constexpr std::array<std::uint64_t, 16> kWriteWaitBoundsUs{
    10,    50,    100,   250,    500,    1000,   2500,    5000,
    10000, 25000, 50000, 100000, 250000, 500000, 1000000, 2500000};

std::uint64_t whole_micros(std::chrono::steady_clock::duration duration) {
  // The cast truncates, so 1999 ns becomes 1.
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(duration).count();
  // A negative duration cast to unsigned would become a huge number, landing in the overflow
  // bucket and distorting the sum, so it counts as 0.
  return micros > 0 ? static_cast<std::uint64_t>(micros) : 0;
}

SpreadCount& work_count(std::array<SpreadCount, kWorkKinds>& counts, WorkKind kind) {
  return counts[static_cast<std::size_t>(kind)];
}

// One sample per label value, in the order of `values`.
template <typename Instrument, std::size_t N>
void write_labelled(ExpositionWriter& out, std::string_view name, std::string_view label,
                    const std::array<std::string_view, N>& values,
                    const std::array<Instrument, N>& instruments) {
  // N is deduced from both arrays, so a label table whose length differs from its instruments does
  // not compile. Zero values are written too, which keeps every label value on the page from the
  // start.
  for (std::size_t i = 0; i < N; ++i) {
    out.sample(name, {{label, values[i]}}, instruments[i].value());
  }
}

}  // namespace

// The histograms alone need arguments; counters and gauges start at zero through their own
// initializers.
Instruments::Instruments()
    : commit_group_size(kGroupSizeBounds),
      commit_flush_us(kFlushBoundsUs),
      write_wait_us(kWriteWaitBoundsUs) {}

Instruments& instruments() {
  // Built on the first call, which C++ makes safe when several threads arrive at once. Tokens keep
  // pointers or references into this object, so it must stay at one address.
  static Instruments instance;
  return instance;
}

void record_commit_group(std::size_t size, std::chrono::steady_clock::duration flush) noexcept {
  Instruments& all = instruments();
  all.commit_groups.add();
  all.commit_group_size.observe(size);
  all.commit_flush_us.observe(whole_micros(flush));
}

// Must be matched by one record_write_started for the same write, since nothing else here brings
// the depth down again.
void record_write_queued() noexcept {
  instruments().write_queue_depth.add(1);
}

void record_write_started(std::chrono::steady_clock::duration waited) noexcept {
  Instruments& all = instruments();
  all.write_queue_depth.add(-1);
  all.write_wait_us.observe(whole_micros(waited));
}

void count_http_answer(unsigned status) noexcept {
  const auto found = std::find(kRefusalStatuses.begin(), kRefusalStatuses.end(), status);
  if (found == kRefusalStatuses.end()) return;
  // The position in kRefusalStatuses is the counter's index: 413 is found at 1 and adds to
  // http_refusals[1], while 200 is not found and has already returned.
  instruments().http_refusals[static_cast<std::size_t>(found - kRefusalStatuses.begin())].add();
}

void record_cleanup_run(CleanupOutcome outcome, std::uint64_t deleted_rows,
                        std::uint64_t removed_files) noexcept {
  Instruments& all = instruments();
  all.cleanup_runs[static_cast<std::size_t>(outcome)].add();
  // Both amounts are added whatever the outcome, so a caller reporting a failed run passes zeros
  // unless it wants them in the totals.
  all.cleanup_deleted_rows.add(deleted_rows);
  all.cleanup_removed_files.add(removed_files);
}

void record_trash_purge(PurgeOutcome outcome, std::uint64_t purged_files) noexcept {
  Instruments& all = instruments();
  all.trash_purges[static_cast<std::size_t>(outcome)].add();
  all.trash_purged_files.add(purged_files);
}

QueuedWork::QueuedWork(WorkKind kind) : kind_(kind) {
  work_count(instruments().work_queued, kind_).add(1);
}

// Clearing the source's flag hands over the duty to count down: one piece of work stays counted
// once however often its token moves.
QueuedWork::QueuedWork(QueuedWork&& other) noexcept
    : kind_(other.kind_), counted_(std::exchange(other.counted_, false)) {}

QueuedWork::~QueuedWork() {
  if (counted_) work_count(instruments().work_queued, kind_).add(-1);
}

BusyWork QueuedWork::start() && {
  // Leaves the queue before the busy count rises, so a scrape in between may find the work in
  // neither. The thread may differ from the one that queued it: +1 in one slot and -1 in another
  // still sum to 0.
  if (counted_) work_count(instruments().work_queued, kind_).add(-1);
  // Keeps the destructor from subtracting a second time.
  counted_ = false;
  return BusyWork(kind_);
}

// Keeps the address of the count instead of the kind, so that null can mark a moved-from token.
BusyWork::BusyWork(WorkKind kind) : count_(&work_count(instruments().work_busy, kind)) {
  count_->add(1);
}

BusyWork::BusyWork(BusyWork&& other) noexcept : count_(std::exchange(other.count_, nullptr)) {}

BusyWork::~BusyWork() {
  if (count_ != nullptr) count_->add(-1);
}

// With copying deleted and no move declared, a connection's token stays where it was built, so
// unlike the work tokens it needs no flag for having been moved from.
OpenConnection::OpenConnection(Listener listener)
    : gauge_(instruments().open_connections[static_cast<std::size_t>(listener)]) {
  gauge_.add(1);
}

OpenConnection::~OpenConnection() {
  gauge_.add(-1);
}

// Values are loaded one after another while other threads keep recording, so the page is not a
// single instant: related families may differ by updates that fell between their reads. Each
// family() call must stay directly ahead of its own samples.
void write_instruments(ExpositionWriter& out, const Instruments& instruments) {
  out.family("orvo_open_connections", MetricType::Gauge,
             "Connections open now, by listener (unix: rpc.sock, tcp: the overlay listener, "
             "events: events.sock, metrics: metrics.sock).");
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
  // Divisor 1 because sizes are plain counts; the time histograms pass 1e6, which shows the 2500
  // µs bound as 0.0025 seconds.
  out.histogram("orvo_db_commit_group_size", {}, instruments.commit_group_size.snapshot(), 1);
  out.family("orvo_db_commit_flush_seconds", MetricType::Histogram,
             "Time to commit one group to disk.");
  out.histogram("orvo_db_commit_flush_seconds", {}, instruments.commit_flush_us.snapshot(), 1e6);
  out.family("orvo_db_write_queue_depth", MetricType::Gauge,
             "Writes waiting for the writer: queued behind the group being committed.");
  out.sample("orvo_db_write_queue_depth", {}, instruments.write_queue_depth.value());
  out.family("orvo_db_write_wait_seconds", MetricType::Histogram,
             "Time from queueing a write to the start of the group that runs it.");
  out.histogram("orvo_db_write_wait_seconds", {}, instruments.write_wait_us.snapshot(), 1e6);

  out.family("orvo_work_queued", MetricType::Gauge,
             "Work waiting for a thread, by kind (io: results waiting for their I/O thread; "
             "read, write: calls; file: downloads, blob parts and this page).");
  write_labelled(out, "orvo_work_queued", "kind", kWorkKindNames, instruments.work_queued);
  out.family("orvo_work_busy", MetricType::Gauge, "Work running on a thread now, by kind.");
  write_labelled(out, "orvo_work_busy", "kind", kWorkKindNames, instruments.work_busy);

  out.family("orvo_http_refusals_total", MetricType::Counter,
             "Requests the HTTP layer refused, by status (400 malformed, 413 too large, 429 "
             "over the download budget, 501 unsupported transfer coding, 503 stopping).");
  for (std::size_t i = 0; i < kRefusalStatuses.size(); ++i) {
    // Label holds just a view, so the digits need an owner that lasts through the sample() call.
    const std::string status = std::to_string(kRefusalStatuses[i]);
    out.sample("orvo_http_refusals_total", {{"status", status}},
               instruments.http_refusals[i].value());
  }

  out.family("orvo_attachment_cleanup_runs_total", MetricType::Counter,
             "Runs of the pending-upload cleanup, hourly or asked for, by outcome.");
  write_labelled(out, "orvo_attachment_cleanup_runs_total", "outcome", kCleanupOutcomeNames,
                 instruments.cleanup_runs);
  out.family("orvo_attachment_cleanup_deleted_rows_total", MetricType::Counter,
             "Pending uploads whose rows the cleanup deleted.");
  out.sample("orvo_attachment_cleanup_deleted_rows_total", {},
             instruments.cleanup_deleted_rows.value());
  out.family("orvo_attachment_cleanup_removed_files_total", MetricType::Counter,
             "Blobs of pending uploads the cleanup removed.");
  out.sample("orvo_attachment_cleanup_removed_files_total", {},
             instruments.cleanup_removed_files.value());
  out.family("orvo_blob_trash_purges_total", MetricType::Counter,
             "Purges of the blob trash, by outcome (deferred: a backup was running).");
  write_labelled(out, "orvo_blob_trash_purges_total", "outcome", kPurgeOutcomeNames,
                 instruments.trash_purges);
  out.family("orvo_blob_trash_purged_files_total", MetricType::Counter,
             "Deleted blobs the purges removed from the trash for good.");
  out.sample("orvo_blob_trash_purged_files_total", {}, instruments.trash_purged_files.value());
}

}  // namespace orvo::metrics
