#pragma once
// Runs a coroutine to its end on the calling thread, as a test drives one call: its write units
// finish on the writer thread and resume it here.

#include <future>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

namespace orvo::test {

// The calling thread's context. Each lives to the end of the process: the thread that resumed a
// coroutine (the writer, the file pool) may still be returning from its post to the context
// when run() has returned here, and even when the test's thread has ended.
inline boost::asio::io_context& this_threads_context() {
  static std::mutex made_mutex;
  static std::vector<std::unique_ptr<boost::asio::io_context>> made;
  static thread_local boost::asio::io_context* mine = [] {
    const std::lock_guard lock(made_mutex);
    return made.emplace_back(std::make_unique<boost::asio::io_context>()).get();
  }();
  return *mine;
}

// What the coroutine returns; what it throws is thrown here.
template <typename T>
T await_result(boost::asio::awaitable<T> work) {
  boost::asio::io_context& context = this_threads_context();
  context.restart();
  auto outcome = boost::asio::co_spawn(context, std::move(work), boost::asio::use_future);
  context.run();
  return outcome.get();
}

}  // namespace orvo::test
