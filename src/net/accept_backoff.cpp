/*
 * Slows an accept loop down after a failure: it logs through the caller's callback if the throttle
 * admits a line, then suspends the coroutine for a fixed pause. The pause applies even when the
 * line is held back.
 */
#include "net/accept_backoff.hpp"

#include <chrono>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "util/error_chain.hpp"

namespace orvo::net {

namespace {

namespace asio = boost::asio;
constexpr auto kPause = std::chrono::milliseconds(100);
constexpr auto kLogInterval = std::chrono::seconds(1);

}  // namespace

AcceptBackoff::AcceptBackoff(LogLine log_line)
    : log_line_(std::move(log_line)), throttle_(kLogInterval) {}

asio::awaitable<void> AcceptBackoff::after(const boost::system::error_code& ec) {
  if (const auto suppressed = throttle_.admit(RepeatThrottle::Clock::now())) {
    log_line_(ec.category() == boost::system::system_category() ? os_error_text(ec.value())
                                                                : ec.message(),
              *suppressed);
  }
  asio::steady_timer pause(co_await asio::this_coro::executor, kPause);
  // as_tuple returns the wait's error as a value, so a cancelled timer resumes the loop without an
  // exception.
  co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
}

}  // namespace orvo::net
