/*
 * Runs tasks on fixed threads, each sleeping on its own semaphore. A post hands its task straight
 * to an idle worker, or queues it when none is idle; a worker finishing a task looks in the queue
 * before going idle.
 */
#include "threads/work_pool.hpp"

#include <algorithm>

namespace orvo::threads {

WorkPool::WorkPool(unsigned threads, const char* name, void (*on_start)()) {
  const unsigned count = std::max(threads, 1u);
  for (unsigned i = 0; i < count; ++i) workers_.push_back(std::make_unique<Worker>());
  try {
    for (auto& worker : workers_) {
      threads_.emplace_back([this, &me = *worker, name, on_start] {
        name_this_thread(name);
        if (on_start != nullptr) on_start();
        serve(me);
      });
    }
  } catch (...) {
    // Out of threads: end the ones started, since no destructor will.
    stop();
    throw;
  }
}

WorkPool::~WorkPool() {
  stop();
}

void WorkPool::post(Task task) {
  Worker* woken = nullptr;
  {
    const std::lock_guard lock(mutex_);
    if (stopping_) return;
    if (idle_.empty()) {
      backlog_.push_back(std::move(task));
      return;
    }
    woken = idle_.back();
    idle_.pop_back();
    woken->task = std::move(task);
  }
  // Whoever releases a worker has first taken it off idle_ under the lock, so each stay there
  // earns one release and the binary semaphore never passes 1.
  woken->woken.release();
}

void WorkPool::serve(Worker& me) {
  for (;;) {
    Task task;
    {
      const std::lock_guard lock(mutex_);
      if (stopping_) return;
      if (backlog_.empty()) {
        // Going idle under the lock that found the backlog empty leaves no gap in which a posted
        // task could be missed.
        idle_.push_back(&me);
      } else {
        task = std::move(backlog_.front());
        backlog_.pop_front();
      }
    }
    if (!task) {
      me.woken.acquire();
      // Woken with nothing to run: the pool is stopping.
      if (!me.task) return;
      task = std::move(me.task);
    }
    task();
  }
}

void WorkPool::stop() {
  std::vector<Worker*> idle;
  std::deque<Task> dropped;  // destroyed outside the lock: a task's handler may post again
  {
    const std::lock_guard lock(mutex_);
    if (stopping_ && threads_.empty()) return;
    stopping_ = true;
    dropped.swap(backlog_);
    idle.swap(idle_);
  }
  for (Worker* worker : idle) worker->woken.release();
  for (auto& thread : threads_) thread.join();
  threads_.clear();
}

}  // namespace orvo::threads
