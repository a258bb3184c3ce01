/*
 * Removes uploads left unclaimed past an age limit, either from a tick or through an RPC method.
 * Both go through one run, which lists old pending rows on a read connection, then handles each in
 * its own write unit, deleting the blob before the row. A row whose blob could not be deleted
 * stays pending, so a later run picks it up again. Each run's outcome is recorded in the metrics,
 * and the tick also purges the blob trash, which the method does not.
 */
#include "handlers/attachment_cleanup.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "blobs/storage.hpp"
#include "blobs/trash.hpp"
#include "call/params.hpp"
#include "call/rpc_error.hpp"
#include "domain/activity.hpp"
#include "handlers/families.hpp"
#include "handlers/file_work.hpp"
#include "handlers/write_unit.hpp"
#include "log/log.hpp"
#include "metrics/instruments.hpp"
#include "permissions/permissions.hpp"
#include "state/app_state.hpp"
#include "tables/attachments.hpp"
#include "util/error_chain.hpp"
#include "util/time.hpp"

namespace orvo {

namespace {

using nlohmann::json;

constexpr std::string_view kTarget = "orvo_roduzoriri_server::handlers::attachment";
// Judges by the error text alone. "NotFound" needs its own search because it has no space, so the
// lowercased "not found" does not match it. Bytes from 0x80 up are copied unchanged, which keeps
// UTF-8 in paths intact.
bool says_missing(const std::string& text) {
  std::string lower = text;
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) {
    return c < 0x80 ? static_cast<char>(std::tolower(c)) : static_cast<char>(c);
  });
  return lower.find("not found") != std::string::npos ||
         text.find("NotFound") != std::string::npos ||
         text.find("No such file") != std::string::npos;
}

// Removes the blob of one pending row; false when the row must stay for the next run.
bool remove_blob(AppState& state, std::int64_t id, const std::string& path, CleanupCounts& counts) {
  try {
    state.storage->remove(path);
    ++counts.files_removed;
    return true;
  } catch (const std::exception& e) {
    // The whole chain is searched, so a missing file reported by a nested cause counts too.
    const std::string text = join_chain(error_chain(e));
    if (says_missing(text)) {
      ORVO_LOG(log::Level::Info, kTarget,
               "cleanup: storage blob already missing; reconciling DB row",
               log::Field("attachment_id", id), log::Field("storage_path", path));
      // The row may go, but files_removed stays as it was, so a run can report more rows than
      // files.
      return true;
    }
    ORVO_LOG(log::Level::Warn, kTarget,
             "cleanup: storage delete failed; skipping DB row for retry on next tick",
             log::Field("attachment_id", id), log::Field("storage_path", path),
             log::Field("error", text));
    return false;
  }
}

// Deleted blobs wait in the store's trash for backups that may still need them.
void purge_deleted_blobs(AppState& state) {
  // Exceptions derived from std::exception end here as a metric and a warning, so a failed purge
  // does not fail the tick.
  try {
    const auto purged = state.storage->purge_deleted(kTrashGrace);
    // An empty result means the purge did not run; a purge that ran and found nothing holds 0 and
    // is still recorded as Done, without a log line.
    if (!purged) {
      metrics::record_trash_purge(metrics::PurgeOutcome::Deferred);
      ORVO_LOG(log::Level::Info, kTarget, "blob trash purge deferred: a backup is running");
      return;
    }
    metrics::record_trash_purge(metrics::PurgeOutcome::Done, *purged);
    if (*purged > 0) {
      ORVO_LOG(log::Level::Info, kTarget, "blob trash purged",
               log::Field("files_removed", *purged));
    }
  } catch (const std::exception& e) {
    metrics::record_trash_purge(metrics::PurgeOutcome::Failed);
    ORVO_LOG(log::Level::Warn, kTarget, "blob trash purge failed", log::Field("error", e.what()));
  }
}

CleanupCounts remove_pending_uploads(AppState& state, std::uint64_t older_than_secs) {
  CleanupCounts counts;
  const std::int64_t now = unix_now();
  // An age beyond the epoch selects nothing; no conversion may wrap.
  if (older_than_secs > static_cast<std::uint64_t>(now)) return counts;
  // With now at 1,700,000,000 and an age of 86,400 the cutoff is the text for 1,699,913,600. The
  // check above keeps the age no larger than now, so the cast fits.
  const std::string cutoff = utc_text(now - static_cast<std::int64_t>(older_than_secs));

  std::vector<std::int64_t> ids;
  {
    // The read connection is given back at the end of this block, before the first write starts.
    auto conn = state.db->read();
    try {
      ids = store::attachments::pending_before(*conn, cutoff);
    } catch (const std::exception& e) {
      throw RpcError::internal(e);
    }
  }
  for (const auto id : ids) {
    // Blob and row go in one unit on the writer, and only while the row is still pending:
    // a message that claimed the upload meanwhile keeps its file.
    state.db->write([&](db::Conn& conn) {
      std::optional<store::Attachment> pending;
      try {
        pending = store::attachments::find_pending(conn, id);
      } catch (const std::exception& e) {
        ORVO_LOG(log::Level::Warn, kTarget, "pending attachment cleanup: DB delete failed",
                 log::Field("attachment_id", id), log::Field("error", e.what()));
        // Leaves only this row's unit; the loop goes on with the next id.
        return;
      }
      if (!pending) return;
      const auto& path = pending->storage_path;
      // A row without a path has no blob to remove and goes straight to the row deletion.
      if (path && !remove_blob(state, id, *path, counts)) return;
      try {
        // If this throws, the blob is already gone and counted while the row stays; a later run
        // can then finish the row through the missing-blob case.
        counts.deleted_rows +=
            static_cast<std::uint64_t>(store::attachments::remove_pending(conn, id));
      } catch (const std::exception& e) {
        ORVO_LOG(log::Level::Warn, kTarget, "pending attachment cleanup: DB delete failed",
                 log::Field("attachment_id", id), log::Field("error", e.what()));
      }
    });
  }
  return counts;
}

}  // namespace

CleanupCounts run_cleanup(AppState& state, std::uint64_t older_than_secs) {
  CleanupCounts counts;
  try {
    counts = remove_pending_uploads(state, older_than_secs);
  } catch (...) {
    // The counts are assigned only when the run returns, so a failed one is recorded with zeros
    // even if some rows were already removed.
    metrics::record_cleanup_run(metrics::CleanupOutcome::Failed, 0, 0);
    throw;
  }
  metrics::record_cleanup_run(metrics::CleanupOutcome::Done, counts.deleted_rows,
                              counts.files_removed);
  return counts;
}

void cleanup_tick(AppState& state) {
  try {
    const auto counts = run_cleanup(state, kDefaultCleanupAgeSecs);
    if (counts.deleted_rows > 0 || counts.files_removed > 0) {
      ORVO_LOG(log::Level::Info, kTarget, "attachment cleanup tick",
               log::Field("deleted_rows", counts.deleted_rows),
               log::Field("removed_files", counts.files_removed));
    }
  } catch (const RpcError& e) {
    ORVO_LOG(log::Level::Warn, kTarget, "attachment cleanup failed", log::Field("error", e.text()));
  }
  // Reached after an RpcError as well, so a failed clean-up does not hold back the trash.
  purge_deleted_blobs(state);
}

namespace handlers {

namespace {

// The clean-up removes files and waits for its commits, so it runs on the file pool.
Async<HandlerResult> attachment_cleanup_pending(AppState& state, json params,
                                                const CallContext& call) {
  const auto caller = call.caller.user_id;
  // The read connection is a temporary that ends with this statement, so it is not held across the
  // waits below.
  check_permission(*state.db->read(), call.caller, "attachment.cleanup_pending", std::nullopt);
  const std::uint64_t older_than =
      optional_id(params, "older_than_secs").value_or(kDefaultCleanupAgeSecs);
  const CleanupCounts counts =
      co_await on_file_pool(state, [&] { return run_cleanup(state, older_than); });
  const json result{{"deleted_rows", counts.deleted_rows},
                    {"files_removed", counts.files_removed},
                    {"older_than_secs", older_than}};
  // A separate unit after the removals: a failure here does not bring the removed rows back.
  co_await write_unit(state, call, [&](db::Conn& conn) {
    log_activity_or_warn(conn, std::nullopt, caller, "attachment.cleanup_pending", result);
  });
  co_return result;
}

constexpr std::array kMethods{
    Method{"attachment.cleanup_pending", attachment_cleanup_pending,
           "Removes pending uploads older than the age limit, blob first."},
};

}  // namespace

// The span refers to a static array, so it stays valid for the life of the program.
std::span<const Method> cleanup_methods() {
  return kMethods;
}

}  // namespace handlers

}  // namespace orvo
