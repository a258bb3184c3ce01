#include "events/subscriber_writer.hpp"

#include <poll.h>

#include <array>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "events/event_bus.hpp"
#include "log/log.hpp"
#include "metrics/instruments.hpp"

namespace orvo {

namespace {

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;
using asio::awaitable;
using Socket = asio::local::stream_protocol::socket;
constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);
// Frames written with one system call when a subscriber has fallen behind.
constexpr std::size_t kBatch = 64;
constexpr std::size_t kBatchBytes = std::size_t{1} << 20;

// Frames in order, until the peer goes away or a stop finds nothing left to write.
awaitable<void> write_frames(Socket& socket, EventBus::Subscription& subscription,
                             asio::steady_timer& wakeup,
                             const EventsWriters::Membership& membership) {
  metrics::Instruments& instruments = metrics::instruments();
  std::vector<Frame> frames;
  std::vector<asio::const_buffer> buffers;
  for (;;) {
    frames.clear();
    if (const auto dropped = subscription.take(frames, kBatch, kBatchBytes)) {
      instruments.frames_dropped.add(dropped);
      LOG_WARN("events.sock subscriber lagged", log::Field("dropped", dropped));
      continue;
    }
    if (frames.empty()) {
      if (membership.finishing()) co_return;
      // Woken by the bus (the timer is cancelled) when the next frame arrives.
      wakeup.expires_at(asio::steady_timer::time_point::max());
      co_await wakeup.async_wait(kNoThrow);
      continue;
    }
    buffers.clear();
    for (const auto& frame : frames) buffers.emplace_back(asio::buffer(*frame));
    auto [ec, written] = co_await asio::async_write(socket, buffers, kNoThrow);
    if (ec) co_return;  // the subscriber went away
    instruments.frames_sent.add(frames.size());
  }
}

// Whether the peer has closed its end altogether, not only shut down its sending side.
bool hung_up(Socket& socket) {
  pollfd probe{socket.native_handle(), POLLOUT, 0};
  return ::poll(&probe, 1, 0) == 1 && (probe.revents & (POLLHUP | POLLERR)) != 0;
}

// Returns once the subscriber hangs up, so that an idle one is let go at once rather than at
// the next frame. What it writes is read and dropped.
awaitable<void> until_hung_up(Socket& socket) {
  std::array<char, 256> discarded{};
  for (;;) {
    auto [ec, read] = co_await socket.async_read_some(asio::buffer(discarded), kNoThrow);
    if (ec == asio::error::eof && !hung_up(socket)) break;
    if (ec) co_return;
  }
  // It has only stopped sending and may still read: every read ends at once from now on, so
  // wait for the hang-up itself. One that comes before this wait starts is seen on a write.
  co_await socket.async_wait(Socket::wait_error, kNoThrow);
}

// One subscriber, on its own strand: whichever of the two ends first ends the other.
awaitable<void> serve_subscriber(Socket socket,
                                 std::unique_ptr<EventBus::Subscription> subscription,
                                 std::shared_ptr<asio::steady_timer> wakeup,
                                 EventsWriters::Membership membership) {
  const metrics::OpenConnection counted(metrics::Listener::Events);
  co_await (write_frames(socket, *subscription, *wakeup, membership) || until_hung_up(socket));
}

}  // namespace

void start_subscriber_writer(Socket socket, EventBus& bus, EventsWriters& writers) {
  auto strand = asio::make_strand(socket.get_executor());
  auto wakeup = std::make_shared<asio::steady_timer>(strand);
  const auto wake = [strand, wakeup] { asio::post(strand, [wakeup] { wakeup->cancel(); }); };
  auto subscription = bus.subscribe(wake);
  asio::co_spawn(
      strand,
      serve_subscriber(std::move(socket), std::move(subscription), wakeup, writers.join(wake)),
      asio::detached);
}

}  // namespace orvo
