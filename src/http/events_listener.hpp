#pragma once
// The events socket's listener: each subscriber it accepts gets a writer of its own
// (events/subscriber_writer.hpp).

#include <boost/asio/awaitable.hpp>
#include <boost/asio/local/stream_protocol.hpp>

namespace orvo {
class EventBus;
class EventsWriters;
}  // namespace orvo

namespace orvo::http {

// Accepts subscribers until the acceptor is closed; an accept error is retried after 100 ms
// and logged at most once a second (see AcceptBackoff). Each subscriber's writer joins
// `writers` (see start_subscriber_writer).
boost::asio::awaitable<void> events_accept_loop(
    boost::asio::local::stream_protocol::acceptor& acceptor, EventBus& bus, EventsWriters& writers);

}  // namespace orvo::http
