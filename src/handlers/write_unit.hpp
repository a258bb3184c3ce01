#pragma once
// A handler's write unit: its work runs on the writer thread as one member of a grouped commit,
// and the handler's coroutine resumes once that commit is durable.

#include <utility>

#include "call/call_context.hpp"
#include "db/write_async.hpp"
#include "state/app_state.hpp"

namespace orvo {

// Hands back what `work` returns, or rethrows what undid it (its changes are then gone).
template <typename Work>
auto write_unit(AppState& state, const CallContext& call, Work work) {
  return db::write_async(*state.db, call.body_bytes, std::move(work));
}

}  // namespace orvo
