#pragma once
// Blocking file or network work of a handler, handed to the file pool: the handler's coroutine
// resumes with the result on the call pool, which never waits on a disk or a peer.

#include <type_traits>
#include <utility>

#include "db/db.hpp"
#include "handlers/method.hpp"
#include "state/app_state.hpp"
#include "threads/work_pool.hpp"

namespace orvo {

// What `work` returns, or what it throws. `work` runs on another thread while the handler waits:
// what it captures by reference lives in the handler's frame, and it takes no read guard of the
// handler's.
template <typename Work>
auto on_file_pool(AppState& state, Work work) -> Async<std::invoke_result_t<Work&>> {
  const db::WatchAcrossSuspension suspended;
  co_return co_await threads::run_on(*state.files, metrics::WorkKind::File, std::move(work));
}

}  // namespace orvo
