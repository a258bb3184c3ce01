/*
 * Counts finished calls and renders the metrics page. count_call writes to one process-wide
 * PipelineMetrics, and render_metrics_page reads the same object, then adds figures gathered
 * during the scrape, such as file sizes, the event ring's fill and process statistics. Outcome
 * labels and outcome slots both follow the order of kErrorKinds, which is what puts each count
 * under its own code.
 */
#include "pipeline/metrics.hpp"

#include <algorithm>
#include <array>
#include <vector>

#include <fmt/format.h>

#include "config/build_version.hpp"
#include "config/cli.hpp"
#include "metrics/call_metrics.hpp"
#include "metrics/directory_usage.hpp"
#include "metrics/exposition.hpp"
#include "metrics/instruments.hpp"
#include "metrics/process.hpp"
#include "pipeline/method_table.hpp"
#include "state/app_state.hpp"

namespace orvo {

namespace {

using Kind = RpcError::Kind;

// Each kind has an outcome slot of its own, after success's.
constexpr std::array kErrorKinds{
    Kind::Validation,     Kind::Unauthenticated, Kind::PermissionDenied,
    Kind::NotFound,       Kind::Conflict,        Kind::RateLimited,
    Kind::MethodNotFound, Kind::InvalidRequest,  Kind::Internal};
// Breaks the build when a kind is added before Internal but not listed above. It relies on
// Internal being the last enumerator, and it checks the number of entries, not that each kind
// appears once.
static_assert(kErrorKinds.size() == static_cast<std::size_t>(Kind::Internal) + 1);

// Walking the blob store costs a stat per file; past this many entries a scrape reports what it
// has seen and says the figure is incomplete.
constexpr std::uint64_t kBlobScanLimit = 100'000;

// Calls refused for a rate limit are counted in both members: under their outcome in calls, and
// again in a total of their own.
struct PipelineMetrics {
  metrics::CallMetrics calls;
  metrics::Counter rate_limited;
};

std::vector<std::string> method_labels() {
  std::vector<std::string> names;
  for (const std::string_view name : method_names()) names.emplace_back(name);
  return names;
}

// Position is meaning here: label 0 is success and label i + 1 belongs to kErrorKinds[i], giving
// ten labels for nine kinds. outcome_slot must number them the same way.
std::vector<std::string> outcome_labels() {
  std::vector<std::string> codes{"0"};
  for (const Kind kind : kErrorKinds) codes.push_back(std::to_string(RpcError::code_of(kind)));
  return codes;
}

// Created on first use, by a counted call or a scrape, whichever comes first. Both label lists are
// fixed at that moment, and taking the method names builds the method table if nothing has done so
// yet.
PipelineMetrics& pipeline_metrics() {
  static PipelineMetrics instance{metrics::CallMetrics(method_labels(), outcome_labels()), {}};
  return instance;
}

// No error gives slot 0, Validation at index 0 gives 1, and Internal at index 8 gives 9. A kind
// missing from the list would give 10, one past the last label, so the list has to be complete.
std::size_t outcome_slot(std::optional<Kind> error) {
  if (!error) return 0;
  return 1 + static_cast<std::size_t>(std::find(kErrorKinds.begin(), kErrorKinds.end(), *error) -
                                      kErrorKinds.begin());
}

// The family line with type and help has to come before the sample, and both must carry the same
// name.
void write_gauge(metrics::ExpositionWriter& out, std::string_view name, std::string_view help,
                 std::uint64_t value) {
  out.family(name, metrics::MetricType::Gauge, help);
  out.sample(name, {}, value);
}

// How close the ring is to dropping frames that a slow subscriber has not read yet.
void write_event_ring(metrics::ExpositionWriter& out, const EventBus& bus) {
  // Read once, so that the frame and byte figures come from the same reading of the ring.
  const EventBus::Fill fill = bus.fill();
  write_gauge(out, "orvo_events_ring_frames", "Event frames the bus's ring holds now.",
              fill.frames);
  write_gauge(out, "orvo_events_ring_capacity_frames",
              "Frames the ring holds at most before it drops the oldest.", bus.capacity());
  write_gauge(out, "orvo_events_ring_bytes", "Bytes of the frames the ring holds now.", fill.bytes);
  write_gauge(out, "orvo_events_ring_capacity_bytes",
              "Bytes the ring holds at most before it drops the oldest frames.", bus.max_bytes());
}

}  // namespace

void count_call(std::string_view method, std::optional<Kind> error,
                std::chrono::microseconds duration) {
  PipelineMetrics& all = pipeline_metrics();
  all.calls.record(all.calls.method_slot(method), outcome_slot(error), duration);
  // An empty error compares unequal to any kind, so successful calls do not reach the counter.
  if (error == Kind::RateLimited) all.rate_limited.add();
}

std::string render_metrics_page(const AppState& state) {
  metrics::ExpositionWriter out;
  out.family("orvo_build_info", metrics::MetricType::Gauge,
             "Always 1; the labels name the running build.");
  out.sample("orvo_build_info", {{"version", kBuildVersion}}, std::uint64_t{1});
  // The same object that count_call updates. A scrape before the first call creates it, so the
  // page can be rendered at any time.
  const PipelineMetrics& pipeline = pipeline_metrics();
  pipeline.calls.write(out);
  out.family("orvo_rpc_rate_limited_total", metrics::MetricType::Counter,
             "Calls refused for going over a rate limit (a caller's or an address's budget, or "
             "the sign-in link limit).");
  out.sample("orvo_rpc_rate_limited_total", {}, pipeline.rate_limited.value());

  metrics::write_instruments(out, metrics::instruments());
  write_gauge(out, "orvo_events_subscribers", "Subscribers connected to events.sock.",
              state.bus.subscriber_count());

  write_gauge(out, "orvo_db_size_bytes", "Size of the database file.",
              metrics::file_size_or_zero(state.database_path));
  // The suffix goes after the whole file name, extension included: data.db has its log in
  // data.db-wal.
  write_gauge(out, "orvo_db_wal_size_bytes", "Size of the database's write-ahead log.",
              metrics::file_size_or_zero(state.database_path.string() + "-wal"));

  // One walk feeds the three gauges below, so size, file count and completeness describe the same
  // pass. It is repeated for each scrape, which therefore takes longer as the store grows, up to
  // the limit.
  const metrics::DirectoryUsage blobs = metrics::measure_directory(state.blob_root, kBlobScanLimit);
  write_gauge(out, "orvo_blob_store_size_bytes",
              "Bytes in the blob store's files, found by walking it at scrape time.", blobs.bytes);
  write_gauge(out, "orvo_blob_store_files", "Files in the blob store.", blobs.files);
  write_gauge(out, "orvo_blob_store_scan_complete",
              fmt::format("1 when the walk saw the whole blob store; 0 when it stopped at its "
                          "bound of {} entries, so that size and files are lower bounds.",
                          kBlobScanLimit),
              blobs.complete ? 1 : 0);

  write_event_ring(out, state.bus);

  // When the process statistics cannot be read, their metrics are left off the page instead of
  // being shown as zeros.
  if (const auto process = metrics::read_process_stats()) {
    metrics::write_process_metrics(out, *process);
  }
  return out.take();
}

}  // namespace orvo
