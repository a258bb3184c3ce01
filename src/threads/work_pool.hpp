#pragma once
// A fixed set of named threads that run work handed to them: as plain tasks, as the executor
// that coroutines run on, or through the awaitable `run_on`, which resumes on the caller's
// executor with the result.
//
// Handing over never blocks the poster: an idle thread sleeps on a semaphore of its own, and the
// one lock is held for a few pointer moves with no system call inside it. A pool built on one
// shared condition variable (asio::thread_pool) can make the poster wait inside
// pthread_cond_signal for earlier-woken threads to run, which holds up every connection of an
// I/O thread behind writers that are waiting for the processor.

#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <semaphore>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "metrics/instruments.hpp"
#include "threads/thread_name.hpp"

namespace orvo::threads {

class WorkPool : public boost::asio::execution_context {
 public:
  // A task the pool runs once; move-only, as the completion handlers it carries are.
  class Task {
   public:
    Task() = default;
    template <typename Function>
    explicit Task(Function function)
        : body_(std::make_unique<Body<Function>>(std::move(function))) {}
    explicit operator bool() const { return body_ != nullptr; }
    void operator()() { body_->run(); }

   private:
    struct BodyBase {
      virtual ~BodyBase() = default;
      virtual void run() = 0;
    };
    template <typename Function>
    struct Body final : BodyBase {
      explicit Body(Function f) : function(std::move(f)) {}
      void run() override { function(); }
      Function function;
    };
    std::unique_ptr<BodyBase> body_;
  };

  // `threads` threads (at least one), each named `name` (at most 15 characters), for top -H,
  // ps -L and perf; each runs `on_start`, when given, before any task.
  WorkPool(unsigned threads, const char* name, void (*on_start)() = nullptr);
  ~WorkPool();
  WorkPool(const WorkPool&) = delete;
  WorkPool& operator=(const WorkPool&) = delete;

  // Runs `task` on an idle thread, or on the first to become idle. After stop() the task is
  // dropped unrun.
  void post(Task task);

  // Drops the tasks not yet started and waits for the running ones and the threads to end.
  void stop();

  // Runs what it is given on the pool, never inline: a coroutine spawned on it runs on the
  // pool's threads, and what it awaits resumes there.
  class executor_type {
   public:
    explicit executor_type(WorkPool& pool) noexcept : pool_(&pool) {}
    WorkPool& query(boost::asio::execution::context_t /*unused*/) const noexcept { return *pool_; }
    static constexpr boost::asio::execution::blocking_t query(
        boost::asio::execution::blocking_t /*unused*/) noexcept {
      return boost::asio::execution::blocking.never;
    }
    executor_type require(boost::asio::execution::blocking_t::never_t /*unused*/) const noexcept {
      return *this;
    }
    template <typename Function>
    void execute(Function function) const {
      pool_->post(Task(std::move(function)));
    }
    bool operator==(const executor_type& other) const noexcept { return pool_ == other.pool_; }
    bool operator!=(const executor_type& other) const noexcept { return pool_ != other.pool_; }

   private:
    WorkPool* pool_;
  };
  executor_type get_executor() noexcept { return executor_type(*this); }

 private:
  struct Worker {
    std::binary_semaphore woken{0};
    Task task;  // handed over under mutex_, taken after `woken`
  };
  void serve(Worker& me);

  std::mutex mutex_;
  std::vector<Worker*> idle_;  // the most recently idle last: its caches are the warmest
  std::deque<Task> backlog_;
  bool stopping_ = false;
  std::vector<std::unique_ptr<Worker>> workers_;
  std::vector<std::thread> threads_;
};

// What a pool's work completes with: its error, and its result unless it returns nothing.
template <typename Result>
struct CompletionOf {
  using type = void(std::exception_ptr, Result);
};
template <>
struct CompletionOf<void> {
  using type = void(std::exception_ptr);
};

// Runs `work` on `pool` and resumes the awaiting coroutine on its own executor with what `work`
// returned, or rethrows what it threw. `kind` names the work in the metrics: queued until a
// pool thread takes it, busy while it runs; the result is then io work, queued until the
// caller's I/O thread takes it.
template <typename Work>
auto run_on(WorkPool& pool, metrics::WorkKind kind, Work work) {
  using Result = std::invoke_result_t<Work&>;
  constexpr bool kVoid = std::is_void_v<Result>;
  return boost::asio::async_initiate<const boost::asio::use_awaitable_t<>,
                                     typename CompletionOf<Result>::type>(
      [&pool, kind](auto handler, Work pending) {
        // co_spawn keeps the caller's context running until the coroutine is done.
        auto caller = boost::asio::get_associated_executor(handler);
        pool.post(WorkPool::Task([handler = std::move(handler), work = std::move(pending), caller,
                                  queued = metrics::QueuedWork(kind)]() mutable {
          std::exception_ptr error;
          // The error moves along with the result: a copy left on this thread would drop its
          // hold on the exception while the caller's thread reads it.
          const auto resume = [&](auto&&... result) {
            boost::asio::post(caller, [handler = std::move(handler), error = std::move(error),
                                       resumed = metrics::QueuedWork(metrics::WorkKind::Io),
                                       ... result = std::move(result)]() mutable {
              const metrics::BusyWork busy = std::move(resumed).start();
              std::move(handler)(error, std::move(result)...);
            });
          };
          if constexpr (kVoid) {
            try {
              const metrics::BusyWork busy = std::move(queued).start();
              work();
            } catch (...) {
              error = std::current_exception();
            }
            resume();
          } else {
            Result result{};
            try {
              const metrics::BusyWork busy = std::move(queued).start();
              result = work();
            } catch (...) {
              error = std::current_exception();
            }
            resume(std::move(result));
          }
        }));
      },
      boost::asio::use_awaitable, std::move(work));
}

}  // namespace orvo::threads
