#pragma once
// Runs a coroutine to its end on the calling thread, as a test drives one call: its write units
// finish on the writer thread and resume it here.

#include <future>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

namespace orvo::test {

// What the coroutine returns; what it throws is thrown here. The context lives as long as the
// thread: the writer thread that resumed the coroutine may still be returning from its post to
// the context when run() has already returned here.
template <typename T>
T await_result(boost::asio::awaitable<T> work) {
  static thread_local boost::asio::io_context context;
  context.restart();
  auto outcome = boost::asio::co_spawn(context, std::move(work), boost::asio::use_future);
  context.run();
  return outcome.get();
}

}  // namespace orvo::test
