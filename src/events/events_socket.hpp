#pragma once
// The events socket: every connected subscriber receives every published envelope as a frame
// (4-byte big-endian length, then the compact JSON). The server only writes.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/local/stream_protocol.hpp>

#include "events/events_writers.hpp"

namespace orvo {

class EventBus;

// Accepts subscribers until the acceptor is closed; an accept error is retried after 100 ms
// and logged at most once a second (see AcceptBackoff). Each subscriber's writer joins
// `writers` and ends when its peer goes away (noticed at once, even with nothing to write) or,
// once `writers` is finishing, when it has written everything its subscription holds.
boost::asio::awaitable<void> events_accept_loop(
    boost::asio::local::stream_protocol::acceptor& acceptor, EventBus& bus, EventsWriters& writers);

}  // namespace orvo
