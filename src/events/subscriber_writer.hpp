#pragma once
// The writer of one events socket subscriber: every envelope published while it is subscribed
// goes out as a frame (4-byte big-endian length, then the compact JSON). The server only writes.

#include <boost/asio/local/stream_protocol.hpp>

#include "events/events_writers.hpp"

namespace orvo {

class EventBus;

// Subscribes the subscriber just accepted on `socket` to `bus` at once and starts its writer,
// on a strand of its own. The writer joins `writers` and ends when its peer goes away (noticed
// at once, even with nothing to write) or, once `writers` is finishing, when it has written
// everything its subscription holds.
void start_subscriber_writer(boost::asio::local::stream_protocol::socket socket, EventBus& bus,
                             EventsWriters& writers);

}  // namespace orvo
