#pragma once
// The events socket: every connected subscriber receives every published envelope as a frame
// (4-byte big-endian length, then the compact JSON). The server only writes.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/local/stream_protocol.hpp>

namespace orvo {

class EventBus;

// Accepts subscribers for the life of the process; an accept error is retried after 100 ms and
// logged at most once a second (see AcceptBackoff).
boost::asio::awaitable<void> events_accept_loop(
    boost::asio::local::stream_protocol::acceptor& acceptor, EventBus& bus);

}  // namespace orvo
