#pragma once
// The asynchronous runtime and its listeners: the I/O threads, the call pool that runs the
// calls' coroutines, the Unix sockets, the optional overlay TCP listener and their accept loops.
// The only header of the server that start-up needs from the network layer; Beast and Asio stay in
// the .cpp files.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <string_view>

namespace orvo {
struct AppState;
class EventBus;
}  // namespace orvo

namespace orvo::threads {
class WorkPool;
}

namespace orvo::http {

class Server {
 public:
  // `io_threads` I/O threads, each with its own connections: all but one start at once, the
  // last once start-up is done (serve_until_stop_signal); it also runs the accept loops, the
  // events socket and the timers. Handlers run on two separate pools: calls that only read on
  // `reader_threads`, the rest on `writer_threads` (each write holds its thread until its group
  // commits, so this bounds how many writes share one commit). From now on SIGHUP ends nothing:
  // each is logged once serving has begun.
  // `io_threads` I/O threads and `call_threads` threads of the call pool, which run the calls'
  // coroutines: their reads and everything else that is neither a commit nor a wait.
  Server(unsigned io_threads, unsigned call_threads);
  ~Server();  // stops the threads; listening socket files stay on disk
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Each throws with context on failure; the path must not exist.
  void bind_events_socket(const std::filesystem::path& path);
  void bind_rpc_socket(const std::filesystem::path& path);
  // Served from serve_until_stop_signal on, with the RPC socket.
  void bind_metrics_socket(const std::filesystem::path& path);

  // Accepts event subscribers from now on; each receives what `bus` publishes.
  void start_events_accept_loop(EventBus& bus);

  // Runs `work` on `pool` once per period, the first time one period from now; a tick waits for
  // the previous one to finish. `work` must not throw; `pool` outlives the server's threads.
  void start_periodic(threads::WorkPool& pool, std::chrono::steady_clock::duration period,
                      std::function<void()> work);

  // The routes, attached to the shared state. Must precede the listeners that serve them.
  void build_router(std::shared_ptr<AppState> state);

  // Binds the overlay TCP listener described by an --ostrale-bind value, writes the bound
  // address to `sentinel` and starts serving on it. Throws with the start-up message.
  void start_tcp_listener(std::string_view ostrale_bind, const std::filesystem::path& sentinel);

  // Serves the RPC and metrics sockets until the first SIGTERM or SIGINT, and returns that signal's
  // number. From then on another of the two ends the process at once, with status 128 + its number.
  int serve_until_stop_signal();

  // The stages of a graceful stop, in this order; each blocks its caller, never an I/O thread.
  // How many a stage waited for, and how many were still unfinished at its deadline.
  struct Waited {
    std::size_t count = 0;
    std::size_t left = 0;
  };
  // Closes every listener; a request read from now on is answered 503 (see session.hpp).
  void stop_accepting();
  // Waits until every request admitted before the stop is answered, at most until `deadline`.
  Waited finish_calls(std::chrono::steady_clock::time_point deadline);
  // Closes each events subscriber once everything published so far has been written to it,
  // waiting at most until `deadline`.
  Waited close_subscribers(std::chrono::steady_clock::time_point deadline);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace orvo::http
