/*
 * Turns a request that has been read into an answer and chooses the thread that does the work.
 * route() matches the target for the listener it came in on and takes a drain ticket, then answers
 * a stop or an unmatched target itself and passes the rest to answer_route. RPC calls go on to
 * answer_call, which runs them on the I/O thread or the call pool, while work that may block goes
 * to the file pool. The ticket leaves with the answer, so the caller holds it until it lets go of
 * the Routed.
 */
#include "http/router.hpp"

#include <chrono>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "http/attachment_download.hpp"
#include "pipeline/call_body.hpp"
#include "state/app_state.hpp"
#include "threads/work_pool.hpp"

namespace orvo::http {

namespace {

namespace asio = boost::asio;
using asio::awaitable;

RouteMatch match_listener_route(metrics::Listener listener, const Request& request) {
  switch (listener) {
    case metrics::Listener::Metrics:
      return match_metrics_route(request.method, request.target);
    case metrics::Listener::Tcp:
      return match_route(request.method, request.target, false);
    default:
      return match_route(request.method, request.target, true);
  }
}

// The call's coroutine on the call pool, counted queued until it starts and busy until it ends
// (waits for its commit included).
awaitable<Answer> answer_on_pool(AppState& state, const RpcRequest& call, RpcAttempt& attempt,
                                 metrics::QueuedWork queued) {
  const metrics::BusyWork busy = std::move(queued).start();
  co_return co_await answer_rpc(state, call, attempt);
}

awaitable<Answer> answer_call(const Router& router, const Request& request,
                              RpcTransport transport) {
  std::optional<ParsedBody> parsed;
  // `call` carries a pointer to `parsed`, which place_call may fill below, so `parsed` must be
  // declared first and stay put. The pool coroutine refers to `call` and `attempt` in this frame,
  // which lives on while it is awaited.
  const RpcRequest call{request.content_type, request.body_too_large, request.body,
                        request.identity,     std::move(transport),   &parsed};
  // Started before the body is parsed, so that a call's duration counts its parse.
  RpcAttempt attempt;
  // A body that was too large is not looked at for placing; the call goes straight to the write
  // side of the pool.
  const CallPlace place = request.body_too_large ? CallPlace::PoolWrite
                                                 : place_call(*router.state, call.headers,
                                                              call.transport, call.body, parsed);
  const auto answer_on_calls = [&](metrics::WorkKind kind) {
    return asio::co_spawn(router.calls->get_executor(),
                          answer_on_pool(*router.state, call, attempt, metrics::QueuedWork(kind)),
                          asio::use_awaitable);
  };
  // Skipping the hop to a pool and back saves two thread wake-ups per call.
  switch (place) {
    case CallPlace::IoThread: {
      const metrics::BusyWork busy(metrics::WorkKind::Io);
      co_return co_await answer_rpc(*router.state, call, attempt);
    }
    case CallPlace::IoThreadFirst: {
      // The inner block ends the Io count before any wait for the pool, so a call that moves on is
      // not counted busy on both. An empty `quick` means it has to run again there, with the same
      // `attempt`, so its duration still counts from the start.
      std::optional<Answer> quick;
      {
        const metrics::BusyWork busy(metrics::WorkKind::Io);
        quick = co_await answer_rpc_without_waiting(*router.state, call, attempt);
      }
      if (quick) co_return std::move(*quick);
      co_return co_await answer_on_calls(metrics::WorkKind::Read);
    }
    case CallPlace::PoolRead:
      co_return co_await answer_on_calls(metrics::WorkKind::Read);
    case CallPlace::PoolWrite:
      break;
  }
  co_return co_await answer_on_calls(metrics::WorkKind::Write);
}

awaitable<Answer> answer_route(const Router& router, const Request& request,
                               const RouteMatch& match, RpcTransport transport) {
  switch (*match.route) {
    case Route::Rpc:
      co_return co_await answer_call(router, request, std::move(transport));
    case Route::Ready: {
      const auto now = std::chrono::steady_clock::now();
      // An answer already known is given without a pool hop. Both calls get the same `now`, so
      // time spent queueing does not shift the moment they judge by.
      if (auto known = answer_ready_known(*router.state, now)) co_return std::move(*known);
      // The probe waits for its commit, which only the file pool may do.
      co_return co_await threads::run_on(
          *router.state->files, metrics::WorkKind::File,
          [&router, now] { return answer_ready(*router.state, now); });
    }
    case Route::Metrics:
      co_return co_await threads::run_on(*router.state->files, metrics::WorkKind::File,
                                         [&router] { return answer_metrics(*router.state); });
    case Route::AttachmentDownload: {
      // The closure refers to `download` in this coroutine's frame, which stays alive because
      // run_on is awaited before returning.
      const DownloadRequest download{match.attachment_id, request.identity.user,
                                     request.if_none_match, transport.via_unix_socket,
                                     transport.peer};
      co_return co_await threads::run_on(
          *router.state->files, metrics::WorkKind::File,
          [&router, &download] { return answer_attachment_download(*router.state, download); });
    }
    default:
      co_return answer_document(*match.route, *router.state);
  }
}

}  // namespace

awaitable<Routed> route(const Router& router, const Request& request, metrics::Listener listener,
                        RpcTransport transport) {
  const RouteMatch match = match_listener_route(listener, request);
  Routed routed{router.drain->enter(), {}, false};
  // Tested before the route, so once a stop has begun even an unknown target gets the stopping
  // answer.
  if (!routed.ticket.admitted()) {
    routed.answer = answer_stopping();
  } else if (!match.route) {
    routed.answer = answer_unrouted(match);
  } else {
    routed.answer = co_await answer_route(router, request, match, std::move(transport));
  }
  // Read after the answer is ready, not taken from the ticket: a request admitted before a stop
  // that begins during its call is served in full, yet still ends its connection.
  routed.ends_connection = router.drain->stopping();
  co_return routed;
}

}  // namespace orvo::http
