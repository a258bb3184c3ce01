#pragma once
// Work that SIGINT or SIGTERM must not cut halfway. While an Interruptible exists those signals
// are held back, and `run` does the work in a child process, which one of them ends at once; the
// caller then undoes what the child began, as the Interrupted exception unwinds, and main ends
// the process by the signal, so that a shell sees it was stopped. A signal that was ignored when
// the command started stays ignored.

#include <signal.h>

#include <functional>

namespace orvo::admin {

struct Interrupted {
  int signal;
};

class Interruptible {
 public:
  Interruptible();
  ~Interruptible();
  Interruptible(const Interruptible&) = delete;
  Interruptible& operator=(const Interruptible&) = delete;

  // Runs `work` in a child process and returns its exit status; a std::exception it throws is
  // reported there as main reports one, with status 1. The child dies with this process. Throws
  // Interrupted once the child has ended when SIGINT or SIGTERM comes first, and
  // std::runtime_error when a signal of its own ends the child.
  int run(const std::function<int()>& work) const;

 private:
  sigset_t stops_;   // the signals that interrupt
  sigset_t waited_;  // those and SIGCHLD
  sigset_t previous_;
  struct sigaction previous_child_action_ {};
};

// Ends this process by `signal` with its default action.
[[noreturn]] void end_by(int signal);

}  // namespace orvo::admin
