#pragma once
// Removing pending uploads that were never claimed by a message: hourly in the background and
// on demand by an administrator.

#include <cstdint>

namespace orvo {

struct AppState;

inline constexpr std::uint64_t kDefaultCleanupAgeSecs = 86400;

struct CleanupCounts {
  std::uint64_t deleted_rows = 0;
  std::uint64_t files_removed = 0;
};

// Removes pending rows created more than `older_than_secs` ago, blob first. Takes the database
// lock itself (the caller must not hold it); throws RpcError::internal when the selection fails.
CleanupCounts run_cleanup(AppState& state, std::uint64_t older_than_secs);

// One background tick: a run with the default age, logged, then a purge of the blobs deleted
// more than kTrashGrace ago.
void cleanup_tick(AppState& state);

}  // namespace orvo
