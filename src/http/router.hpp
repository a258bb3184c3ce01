#pragma once
// Which route a request goes to, where its work runs, and whether a stop lets it in: everything
// between reading a request and writing its answer (internal to the network layer).

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "http/drain.hpp"
#include "http/routes.hpp"
#include "metrics/instruments.hpp"
#include "pipeline/pipeline.hpp"

namespace orvo {
struct AppState;
}
namespace orvo::threads {
class WorkPool;
}

namespace orvo::http {

// The routes' shared context: the state (with its file pool), the call pool that runs calls'
// coroutines, and the count of requests being answered.
struct Router {
  std::shared_ptr<AppState> state;
  threads::WorkPool* calls;
  Drain* drain;
};

// A request as the session read it.
struct Request {
  std::string_view method;
  std::string_view target;
  std::string_view content_type;
  std::string_view body;
  bool body_too_large = false;  // the body was not read: it is longer than kMaxJsonBody
  RpcHeaders identity;          // the first X-Orvo-User, X-Orvo-Context and X-Orvo-Claims
  std::optional<std::string> if_none_match;
};

struct Routed {
  // Held until the answer is written, so that a stop waits for it.
  Drain::Ticket ticket;
  Answer answer;
  // Once a stop has begun, the client learns with this answer to take its next request
  // elsewhere.
  bool ends_connection = false;
};

// The answer to one request arriving on `listener` (which decides the routes it may reach), run
// on the I/O thread or on a pool.
boost::asio::awaitable<Routed> route(const Router& router, const Request& request,
                                     metrics::Listener listener, RpcTransport transport);

}  // namespace orvo::http
