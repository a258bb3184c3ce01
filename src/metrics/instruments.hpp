#pragma once
// The process-wide instruments that code below the RPC pipeline feeds: connections by listener,
// event frames, grouped commits and the writer's queue, work by kind, HTTP refusals, cleanup and
// purge. Like the default registry of the Prometheus clients they live
// as long as the process, so a layer records without being handed an object; every update is
// one atomic operation.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "metrics/counter.hpp"
#include "metrics/exposition.hpp"
#include "metrics/histogram.hpp"

namespace orvo::metrics {

enum class Listener : std::size_t { Unix, Tcp, Events, Metrics };

// What a thread is doing, named by the work rather than by the pool that runs it: answering on
// an I/O thread, a call that only reads, a call that writes, file-system work (downloads, blob
// parts, the metrics page).
enum class WorkKind : std::size_t { Io, Read, Write, File };
inline constexpr std::size_t kWorkKinds = 4;

// The HTTP statuses counted as refusals, in the order of Instruments::http_refusals.
inline constexpr std::array<unsigned, 5> kRefusalStatuses{400, 413, 429, 501, 503};

enum class CleanupOutcome : std::size_t { Done, Failed };
enum class PurgeOutcome : std::size_t { Done, Deferred, Failed };

struct Instruments {
  std::array<Gauge, 4> open_connections;  // indexed by Listener
  Counter frames_sent;
  Counter frames_dropped;  // skipped by subscribers that fell behind
  Counter commit_groups;
  Histogram commit_group_size;  // calls per group
  Histogram commit_flush_us;    // time to commit a group, durable on disk
  Gauge write_queue_depth;      // writes waiting for their group to start
  Histogram write_wait_us;      // from queueing a write to the start of its group
  std::array<SpreadCount, kWorkKinds> work_queued;  // indexed by WorkKind
  std::array<SpreadCount, kWorkKinds> work_busy;
  std::array<Counter, kRefusalStatuses.size()> http_refusals;
  std::array<Counter, 2> cleanup_runs;  // indexed by CleanupOutcome
  Counter cleanup_deleted_rows;
  Counter cleanup_removed_files;
  std::array<Counter, 3> trash_purges;  // indexed by PurgeOutcome
  Counter trash_purged_files;

  Instruments();
};

Instruments& instruments();

// One grouped commit: `size` calls shared it, and committing took `flush`.
void record_commit_group(std::size_t size, std::chrono::steady_clock::duration flush) noexcept;

// A write joined the writer's queue.
void record_write_queued() noexcept;
// A queued write's group started after it had waited `waited`.
void record_write_started(std::chrono::steady_clock::duration waited) noexcept;

// Counts an HTTP answer with `status` when it is one of kRefusalStatuses.
void count_http_answer(unsigned status) noexcept;

// One run of the pending-upload cleanup; its counts are what a done run removed.
void record_cleanup_run(CleanupOutcome outcome, std::uint64_t deleted_rows,
                        std::uint64_t removed_files) noexcept;
// One purge of the blob trash, and the files a done purge removed.
void record_trash_purge(PurgeOutcome outcome, std::uint64_t purged_files = 0) noexcept;

class BusyWork;

// Counts one piece of work of a kind as queued while it lives, until start() turns it busy.
// Work dropped unrun stops counting when the token goes with it.
class QueuedWork {
 public:
  explicit QueuedWork(WorkKind kind);
  QueuedWork(QueuedWork&& other) noexcept;  // the moved-from token counts nothing
  QueuedWork(const QueuedWork&) = delete;
  QueuedWork& operator=(const QueuedWork&) = delete;
  QueuedWork& operator=(QueuedWork&&) = delete;
  ~QueuedWork();

  // No longer queued; busy for as long as the result lives.
  BusyWork start() &&;

 private:
  WorkKind kind_;
  bool counted_ = true;
};

// Counts one piece of work of a kind as busy while it lives.
class BusyWork {
 public:
  explicit BusyWork(WorkKind kind);
  BusyWork(BusyWork&& other) noexcept;
  BusyWork(const BusyWork&) = delete;
  BusyWork& operator=(const BusyWork&) = delete;
  BusyWork& operator=(BusyWork&&) = delete;
  ~BusyWork();

 private:
  SpreadCount* count_;
};

// Counts one open connection of `listener` for as long as it lives.
class OpenConnection {
 public:
  explicit OpenConnection(Listener listener);
  ~OpenConnection();
  OpenConnection(const OpenConnection&) = delete;
  OpenConnection& operator=(const OpenConnection&) = delete;

 private:
  Gauge& gauge_;
};

// The families of `instruments`, in the order above.
void write_instruments(ExpositionWriter& out, const Instruments& instruments);

}  // namespace orvo::metrics
