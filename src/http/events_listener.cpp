/*
 * Runs the accept loop of the events socket, handing each accepted connection to a subscriber
 * writer and going straight back to accepting.
 */
#include "http/events_listener.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "events/subscriber_writer.hpp"
#include "log/log.hpp"
#include "net/accept_backoff.hpp"

namespace orvo::http {

namespace asio = boost::asio;

asio::awaitable<void> events_accept_loop(asio::local::stream_protocol::acceptor& acceptor,
                                         EventBus& bus, EventsWriters& writers) {
  net::AcceptBackoff backoff([](const std::string& error, std::uint64_t suppressed) {
    LOG_WARN("events.sock accept error", log::Field("error", error),
             log::Field("suppressed", suppressed));
  });
  for (;;) {
    // as_tuple delivers a failure as `ec` instead of throwing, so one failed accept does not end
    // the loop.
    auto [ec, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec) {
      if (!acceptor.is_open()) co_return;  // closed by a stop
      co_await backoff.after(ec);
      continue;
    }
    start_subscriber_writer(std::move(socket), bus, writers);
  }
}

}  // namespace orvo::http
