#include "http/server.hpp"

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdlib>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "db/db.hpp"
#include "events/events_writers.hpp"
#include "http/events_listener.hpp"
#include "http/router.hpp"
#include "http/session.hpp"
#include "log/log.hpp"
#include "net/accept_backoff.hpp"
#include "net/address.hpp"
#include "threads/work_pool.hpp"
#include "util/error_chain.hpp"
#include "util/files.hpp"
#include "util/periodic_schedule.hpp"
#include "util/service_manager.hpp"

namespace orvo::http {

namespace {

namespace asio = boost::asio;
using asio::awaitable;
using asio::ip::tcp;
using UnixAcceptor = asio::local::stream_protocol::acceptor;
constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);
constexpr int kBacklog = 1024;

std::string error_text(const boost::system::error_code& ec) {
  if (ec.category() == boost::system::system_category()) return os_error_text(ec.value());
  return ec.message();
}

net::SocketAddress to_socket_address(const tcp::endpoint& endpoint) {
  net::SocketAddress address;
  address.port = endpoint.port();
  if (endpoint.address().is_v6()) {
    address.is_v6 = true;
    address.v6 = endpoint.address().to_v6().to_bytes();
  } else {
    address.v4 = endpoint.address().to_v4().to_bytes();
  }
  return address;
}

tcp::endpoint to_endpoint(const net::SocketAddress& address) {
  if (address.is_v6) return {asio::ip::address_v6(address.v6), address.port};
  return {asio::ip::address_v4(address.v4), address.port};
}

// One io_context per I/O thread, each with its own epoll set: a connection lives on one thread
// from accept to close, so serving it never wakes another I/O thread.
class IoThreads {
 public:
  explicit IoThreads(unsigned count) {
    for (unsigned i = 0; i < std::max(count, 1u); ++i) {
      contexts_.push_back(std::make_unique<asio::io_context>(1));
      guards_.emplace_back(contexts_.back()->get_executor());
      // A context makes its reactor (an epoll set and an eventfd) on first use, which for most
      // is their first accepted connection. Made then, it would need descriptors just when an
      // accept may have failed for want of them, and its failure would end the process.
      const asio::steady_timer make_reactor(*contexts_.back());
    }
  }

  // The context of start-up work: accept loops, events writers and timers.
  asio::io_context& first() { return *contexts_.front(); }

  // Where the next connection goes, in turn.
  asio::io_context& next() {
    return *contexts_[next_.fetch_add(1, std::memory_order_relaxed) % contexts_.size()];
  }

  // Runs every context but the first on a thread of its own; the first holds start-up's work
  // until start_first.
  void start_others() {
    for (std::size_t i = 1; i < contexts_.size(); ++i) start(*contexts_[i]);
  }
  void start_first() { start(first()); }

  void stop() {
    for (auto& context : contexts_) context->stop();
    for (auto& thread : threads_) thread.join();
    threads_.clear();
  }

 private:
  void start(asio::io_context& context) {
    threads_.emplace_back([&context] {
      threads::name_this_thread("orvo-io");
      db::serve_calls_on_this_thread();
      context.run();
    });
  }

  std::vector<std::unique_ptr<asio::io_context>> contexts_;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards_;
  std::vector<std::thread> threads_;
  std::atomic<std::size_t> next_{0};
};

using ServeUnix = awaitable<void> (*)(asio::local::stream_protocol::socket socket,
                                      std::shared_ptr<const Router> router);

// `error_label` begins the log line of a failed accept.
awaitable<void> unix_accept_loop(UnixAcceptor& acceptor, IoThreads& io,
                                 std::shared_ptr<const Router> router, ServeUnix serve,
                                 std::string_view error_label) {
  net::AcceptBackoff backoff([error_label](const std::string& error, std::uint64_t suppressed) {
    LOG_ERROR(fmt::format("{}: {}", error_label, error), log::Field("suppressed", suppressed));
  });
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(io.next(), kNoThrow);
    if (ec) {
      if (!acceptor.is_open()) co_return;  // closed by a stop
      co_await backoff.after(ec);
      continue;
    }
    auto executor = socket.get_executor();
    asio::co_spawn(executor, serve(std::move(socket), router), asio::detached);
  }
}

awaitable<void> tcp_accept_loop(tcp::acceptor& acceptor, IoThreads& io,
                                std::shared_ptr<const Router> router) {
  net::AcceptBackoff backoff([](const std::string& error, std::uint64_t suppressed) {
    LOG_ERROR(fmt::format("TCP accept error: {}", error), log::Field("suppressed", suppressed));
  });
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(io.next(), kNoThrow);
    if (ec) {
      if (!acceptor.is_open()) co_return;  // closed by a stop
      co_await backoff.after(ec);
      continue;
    }
    boost::system::error_code peer_ec;
    const auto peer = socket.remote_endpoint(peer_ec);
    if (peer_ec) continue;  // the peer is already gone
    auto executor = socket.get_executor();
    asio::co_spawn(executor,
                   serve_tcp_connection(std::move(socket), router, to_socket_address(peer)),
                   asio::detached);
  }
}

awaitable<void> periodic_loop(threads::WorkPool& pool, std::chrono::steady_clock::duration period,
                              std::function<void()> work) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  PeriodicSchedule schedule(std::chrono::steady_clock::now(), period);
  for (;;) {
    timer.expires_at(schedule.next());
    co_await timer.async_wait(kNoThrow);
    co_await threads::run_on(pool, metrics::WorkKind::File, [&work] { work(); });
  }
}

// Log rotation set-ups send SIGHUP to have files reopened. The server keeps none open for long:
// the sign-in outbox is opened by name for every line.
void answer_hangups(asio::signal_set& hangups) {
  hangups.async_wait([&hangups](const boost::system::error_code& ec, int) {
    if (ec) return;
    LOG_INFO(
        "SIGHUP received: nothing to reopen, the sign-in outbox is opened by name for every line");
    answer_hangups(hangups);
  });
}

void bind_unix(UnixAcceptor& acceptor, const std::filesystem::path& path, std::string_view what) {
  try {
    acceptor.open();
    acceptor.bind(asio::local::stream_protocol::endpoint(path.string()));
    acceptor.listen(kBacklog);
  } catch (const boost::system::system_error& e) {
    std::throw_with_nested(
        std::runtime_error(fmt::format("failed to bind the {} at {}", what, path.string())));
  }
}

[[noreturn]] void fail_setup(const std::string& message) {
  throw std::runtime_error(message);
}

// auto:PORT — every IPv6 interface, never IPv4.
void bind_auto(tcp::acceptor& acceptor, std::string_view value) {
  const auto port = net::parse_u16(value.substr(5));
  if (const auto* reason = std::get_if<std::string>(&port)) {
    fail_setup(fmt::format("invalid --ostrale-bind '{}': port suffix not u16: {}", value, *reason));
  }
  const tcp::endpoint endpoint(asio::ip::address_v6::any(), std::get<std::uint16_t>(port));
  const std::string shown = net::format_socket_address(to_socket_address(endpoint));
  boost::system::error_code ec;
  acceptor.open(tcp::v6(), ec);
  if (ec) fail_setup(fmt::format("TcpSocket::new_v6 failed: {}", error_text(ec)));
  acceptor.set_option(asio::ip::v6_only(true), ec);
  if (ec) fail_setup(fmt::format("setsockopt(IPV6_V6ONLY) failed: {}", error_text(ec)));
  acceptor.bind(endpoint, ec);
  if (ec) fail_setup(fmt::format("TCP bind to {} failed: {}", shown, error_text(ec)));
  acceptor.listen(kBacklog, ec);
  if (ec) fail_setup(fmt::format("TCP listen on {} failed: {}", shown, error_text(ec)));
}

// A literal IPv4 or bracketed IPv6 socket address, with address reuse.
void bind_literal(tcp::acceptor& acceptor, std::string_view value) {
  const auto parsed = net::parse_socket_address(value);
  if (const auto* reason = std::get_if<std::string>(&parsed)) {
    fail_setup(fmt::format("invalid --ostrale-bind '{}': {}", value, *reason));
  }
  const auto& address = std::get<net::SocketAddress>(parsed);
  const tcp::endpoint endpoint = to_endpoint(address);
  try {
    acceptor.open(endpoint.protocol());
    acceptor.set_option(tcp::acceptor::reuse_address(true));
    acceptor.bind(endpoint);
    acceptor.listen(kBacklog);
  } catch (const boost::system::system_error& e) {
    fail_setup(fmt::format("TCP bind to {} failed: {}", net::format_socket_address(address),
                           error_text(e.code())));
  }
}

}  // namespace

struct Server::Impl {
  // Before the I/O threads: the connections and writers left in their contexts at exit hold
  // on to these.
  Drain drain;
  EventsWriters events_writers;
  IoThreads io;
  threads::WorkPool calls;
  UnixAcceptor events{io.first()};
  UnixAcceptor rpc{io.first()};
  UnixAcceptor metrics{io.first()};
  tcp::acceptor tcp_listener{io.first()};
  std::shared_ptr<const Router> router;
  std::optional<asio::signal_set> signals;
  asio::signal_set hangups{io.first(), SIGHUP};

  Impl(unsigned io_threads, unsigned call_threads)
      : io(io_threads), calls(call_threads, "orvo-reader", db::serve_calls_on_this_thread) {}
};

Server::Server(unsigned io_threads, unsigned call_threads)
    : impl_(std::make_unique<Impl>(io_threads, call_threads)) {
  answer_hangups(impl_->hangups);
  impl_->io.start_others();
}

Server::~Server() {
  impl_->io.stop();
  impl_->calls.stop();
}

void Server::bind_events_socket(const std::filesystem::path& path) {
  bind_unix(impl_->events, path, "events socket");
}

void Server::bind_rpc_socket(const std::filesystem::path& path) {
  bind_unix(impl_->rpc, path, "RPC socket");
}

void Server::bind_metrics_socket(const std::filesystem::path& path) {
  bind_unix(impl_->metrics, path, "metrics socket");
}

void Server::start_events_accept_loop(EventBus& bus) {
  asio::co_spawn(impl_->io.first(), events_accept_loop(impl_->events, bus, impl_->events_writers),
                 asio::detached);
}

void Server::start_periodic(threads::WorkPool& pool, std::chrono::steady_clock::duration period,
                            std::function<void()> work) {
  asio::co_spawn(impl_->io.first(), periodic_loop(pool, period, std::move(work)), asio::detached);
}

void Server::build_router(std::shared_ptr<AppState> state) {
  impl_->router =
      std::make_shared<const Router>(Router{std::move(state), &impl_->calls, &impl_->drain});
}

void Server::start_tcp_listener(std::string_view ostrale_bind,
                                const std::filesystem::path& sentinel) {
  auto& acceptor = impl_->tcp_listener;
  if (ostrale_bind.size() >= 5 && ostrale_bind.starts_with("auto:")) {
    bind_auto(acceptor, ostrale_bind);
  } else {
    bind_literal(acceptor, ostrale_bind);
  }
  boost::system::error_code ec;
  const tcp::endpoint bound = acceptor.local_endpoint(ec);
  if (ec) fail_setup(fmt::format("failed to read the TCP listener's address: {}", error_text(ec)));
  const std::string bound_text = net::format_socket_address(to_socket_address(bound));

  if (const int error = write_file(sentinel, bound_text)) {
    LOG_WARN("failed to write tcp.addr sentinel", log::Field("error", os_error_text(error)),
             log::Field("path", sentinel.string()));
  }
  LOG_INFO(fmt::format("Ostrale TCP listener: {}", bound_text));
  asio::co_spawn(impl_->io.first(), tcp_accept_loop(acceptor, impl_->io, impl_->router),
                 asio::detached);
}

int Server::serve_until_stop_signal() {
  auto& first = impl_->io.first();
  asio::co_spawn(first,
                 unix_accept_loop(impl_->rpc, impl_->io, impl_->router, serve_unix_connection,
                                  "Socket accept error"),
                 asio::detached);
  asio::co_spawn(first,
                 unix_accept_loop(impl_->metrics, impl_->io, impl_->router,
                                  serve_metrics_connection, "Metrics socket accept error"),
                 asio::detached);
  // Made only now: a signal during start-up ends the process as it always did.
  auto& signals = impl_->signals.emplace(first, SIGINT, SIGTERM);
  // Shared with the handler, which may still be inside set_value when the waiter returns.
  auto received = std::make_shared<std::promise<int>>();
  auto signal = received->get_future();
  signals.async_wait([&signals, received](const boost::system::error_code& ec, int number) {
    if (ec) return;
    // The operator's way out of a stop that waits too long. Every acknowledged write is
    // already durable, so nothing is lost by leaving now.
    signals.async_wait([](const boost::system::error_code& second_ec, int second) {
      if (second_ec) return;
      LOG_WARN("Stopping at once on a second signal");
      std::_Exit(128 + second);
    });
    received->set_value(number);
  });
  // Queued behind the accept loop's start, so it is sent once the loop is accepting.
  asio::post(first, notify_ready);
  impl_->io.start_first();
  return signal.get();
}

void Server::stop_accepting() {
  impl_->drain.begin_stop();
  auto closed = std::make_shared<std::promise<void>>();
  auto done = closed->get_future();
  // The acceptors belong to the first I/O thread; their loops end when they find them closed.
  asio::post(impl_->io.first(), [this, closed] {
    boost::system::error_code ignored;
    impl_->rpc.close(ignored);
    impl_->metrics.close(ignored);
    impl_->events.close(ignored);
    impl_->tcp_listener.close(ignored);
    closed->set_value();
  });
  done.wait();
}

Server::Waited Server::finish_calls(std::chrono::steady_clock::time_point deadline) {
  const std::size_t count = impl_->drain.answering();
  return {count, impl_->drain.wait_answered(deadline)};
}

Server::Waited Server::close_subscribers(std::chrono::steady_clock::time_point deadline) {
  const std::size_t count = impl_->events_writers.finish();
  return {count, impl_->events_writers.wait_ended(deadline)};
}

}  // namespace orvo::http
