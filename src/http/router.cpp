#include "http/router.hpp"

#include <chrono>
#include <utility>

#include <boost/asio/use_awaitable.hpp>

#include "http/attachment_download.hpp"
#include "http/handler_pool.hpp"
#include "rpc/call_body.hpp"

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

// The attempt to answer a call on the I/O thread, counted as its work.
std::optional<Answer> answer_on_io_thread(AppState& state, const RpcRequest& call,
                                          RpcAttempt& attempt) {
  const metrics::BusyWork busy(metrics::WorkKind::Io);
  return answer_rpc_without_waiting(state, call, attempt);
}

awaitable<Answer> answer_call(const Router& router, const Request& request,
                              RpcTransport transport) {
  std::optional<ParsedBody> parsed;
  const RpcRequest call{request.content_type, request.body_too_large, request.body,
                        request.identity,     std::move(transport),   &parsed};
  // Started before the body is parsed, so that a call's duration counts its parse.
  RpcAttempt attempt;
  const CallPlace place = request.body_too_large ? CallPlace::Writers
                                                 : place_call(*router.state, call.headers,
                                                              call.transport, call.body, parsed);
  const auto answer_on = [&](HandlerPool& pool, metrics::WorkKind kind) {
    return run_on(pool, kind,
                  [&router, &call, &attempt] { return answer_rpc(*router.state, call, attempt); });
  };
  // Skipping the hop to a pool and back saves two thread wake-ups per call.
  switch (place) {
    case CallPlace::IoThread: {
      const metrics::BusyWork busy(metrics::WorkKind::Io);
      co_return answer_rpc(*router.state, call, attempt);
    }
    case CallPlace::IoThreadFirst:
      if (auto quick = answer_on_io_thread(*router.state, call, attempt)) {
        co_return std::move(*quick);
      }
      co_return co_await answer_on(*router.readers, metrics::WorkKind::Read);
    case CallPlace::Readers:
      co_return co_await answer_on(*router.readers, metrics::WorkKind::Read);
    case CallPlace::Writers:
      break;
  }
  co_return co_await answer_on(*router.writers, metrics::WorkKind::Write);
}

awaitable<Answer> answer_route(const Router& router, const Request& request,
                               const RouteMatch& match, RpcTransport transport) {
  switch (*match.route) {
    case Route::Rpc:
      co_return co_await answer_call(router, request, std::move(transport));
    case Route::Ready: {
      const auto now = std::chrono::steady_clock::now();
      if (auto known = answer_ready_known(*router.state, now)) co_return std::move(*known);
      // The probe is a commit, and commits are made from the writers' pool.
      co_return co_await run_on(*router.writers, metrics::WorkKind::Write,
                                [&router, now] { return answer_ready(*router.state, now); });
    }
    case Route::Metrics:
      co_return co_await run_on(*router.readers, metrics::WorkKind::File,
                                [&router] { return answer_metrics(*router.state); });
    case Route::AttachmentDownload: {
      const DownloadRequest download{match.attachment_id, request.identity.user,
                                     request.if_none_match, transport.via_unix_socket,
                                     transport.peer};
      co_return co_await run_on(*router.readers, metrics::WorkKind::File, [&router, &download] {
        return answer_attachment_download(*router.state, download);
      });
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
  if (!routed.ticket.admitted()) {
    routed.answer = answer_stopping();
  } else if (!match.route) {
    routed.answer = answer_unrouted(match);
  } else {
    routed.answer = co_await answer_route(router, request, match, std::move(transport));
  }
  routed.ends_connection = router.drain->stopping();
  co_return routed;
}

}  // namespace orvo::http
