#pragma once
// The write a coroutine awaits: its work is queued for the writer thread, and the coroutine
// resumes on its own executor once the group that held the work is durable, holding no thread
// while it waits.

#include <cstddef>
#include <exception>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "db/db.hpp"

namespace orvo::db {

namespace detail {

// What a write hands back: nothing, or its work's result (left empty by a failure).
template <typename Result>
struct WriteOutcome {
  std::optional<Result> value;
  template <typename Work>
  void run(Work& work, Conn& conn) {
    value.emplace(work(conn));
  }
};
template <>
struct WriteOutcome<void> {
  template <typename Work>
  void run(Work& work, Conn& conn) {
    work(conn);
  }
};

template <typename Work, typename Handler>
class AsyncWrite final : public WriteItem {
 public:
  using Result = std::invoke_result_t<Work&, Conn&>;
  AsyncWrite(Work work, Handler handler, std::size_t declared)
      : work_(std::move(work)), handler_(std::move(handler)) {
    bytes = declared;
  }
  void run(Conn& conn) override { outcome_.run(work_, conn); }
  void finish() noexcept override { resume(take_error()); }
  // For an item the writer never took.
  void fail(std::exception_ptr error) noexcept { resume(std::move(error)); }

 private:
  // Hands the outcome to the awaiting coroutine's executor and ends the item.
  void resume(std::exception_ptr error) noexcept {
    const std::unique_ptr<AsyncWrite> self(this);
    auto executor = boost::asio::get_associated_executor(handler_);
    boost::asio::post(executor, [handler = std::move(handler_), error = std::move(error),
                                 outcome = std::move(outcome_)]() mutable {
      std::move(handler)(error, std::move(outcome));
    });
  }

  Work work_;
  Handler handler_;
  WriteOutcome<Result> outcome_;
};

template <typename Work>
auto queue_write(Db& db, std::size_t bytes, Work work) {
  using Result = std::invoke_result_t<Work&, Conn&>;
  return boost::asio::async_initiate<const boost::asio::use_awaitable_t<>,
                                     void(std::exception_ptr, WriteOutcome<Result>)>(
      [&db, bytes](auto handler, Work pending) {
        using Item = AsyncWrite<Work, decltype(handler)>;
        auto* item = new Item(std::move(pending), std::move(handler), bytes);  // ends in finish
        try {
          db.submit(*item);
        } catch (...) {
          item->fail(std::current_exception());
        }
      },
      boost::asio::use_awaitable, std::move(work));
}

}  // namespace detail

// Runs `work` on the writer as one member of a grouped commit and hands back what it returns,
// or rethrows what undid it. `bytes` is the call's size, counted against the group's byte cap.
// `work` must not begin or end transactions; what it captures by reference lives in the
// awaiting coroutine's frame, which stays put while it waits.
template <typename Work>
auto write_async(Db& db, std::size_t bytes, Work work)
    -> boost::asio::awaitable<std::invoke_result_t<Work&, Conn&>> {
  using Result = std::invoke_result_t<Work&, Conn&>;
  // Before the coroutine suspends: work that must not wait gives up on this thread.
  give_up_write_without_waiting();
  const WatchAcrossSuspension suspended;
  auto outcome = co_await detail::queue_write(db, bytes, std::move(work));
  if constexpr (!std::is_void_v<Result>) co_return std::move(*outcome.value);
}

}  // namespace orvo::db
