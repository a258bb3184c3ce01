/*
 * Forks the work into a child and waits for its end or a stop signal, whichever comes first. The
 * constructor blocks the stop signals and SIGCHLD, so one that arrives before run reaches
 * sigwaitinfo stays pending instead of being lost. The child inherits that mask, so a Ctrl-C sent
 * to the whole process group does not end it; the parent's SIGKILL does.
 */
#include "interruptible.hpp"

#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <stdexcept>
#include <system_error>

#include <fmt/format.h>

#include "commands.hpp"
#include "failure_report.hpp"

namespace orvo::admin {

namespace {

bool ignored(int signal) {
  struct sigaction action {};
  return ::sigaction(signal, nullptr, &action) == 0 && action.sa_handler == SIG_IGN;
}

int reap(pid_t child) {
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

[[noreturn]] void be_the_child(pid_t parent, const std::function<int()>& work) {
  // A worker left behind by a killed command would go on filling what nobody will finish.
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  // The parent may have died before prctl took effect, and then no death signal would come; a
  // changed parent id shows it.
  if (::getppid() != parent) ::_exit(kExitProblems);
  int status = kExitProblems;
  try {
    status = work();
  } catch (const std::exception& e) {
    report_failure(e);
  }
  // _exit does not flush stdio, so the child's buffered output is written out here.
  std::fflush(nullptr);
  ::_exit(status);
}

}  // namespace

Interruptible::Interruptible() {
  sigemptyset(&stops_);
  for (const int signal : {SIGINT, SIGTERM}) {
    if (!ignored(signal)) sigaddset(&stops_, signal);
  }
  waited_ = stops_;
  sigaddset(&waited_, SIGCHLD);
  // An ignored SIGCHLD, inherited from the caller, would reap the child unseen.
  struct sigaction child_action {};
  child_action.sa_handler = SIG_DFL;
  ::sigaction(SIGCHLD, &child_action, &previous_child_action_);
  ::sigprocmask(SIG_BLOCK, &waited_, &previous_);
}

Interruptible::~Interruptible() {
  ::sigprocmask(SIG_SETMASK, &previous_, nullptr);
  ::sigaction(SIGCHLD, &previous_child_action_, nullptr);
}

int Interruptible::run(const std::function<int()>& work) const {
  std::fflush(nullptr);  // else the child would print what is buffered a second time
  const pid_t parent = ::getpid();
  const pid_t child = ::fork();
  if (child < 0) throw std::system_error(errno, std::system_category(), "cannot fork");
  if (child == 0) be_the_child(parent, work);
  for (;;) {
    siginfo_t info{};
    const int signal = ::sigwaitinfo(&waited_, &info);
    if (signal < 0) continue;  // EINTR, after a stop and continue
    if (signal == SIGCHLD) {
      int status = 0;
      // SIGCHLD also reports a stopped or continued child; waitpid then returns 0 and the wait
      // goes on.
      if (::waitpid(child, &status, WNOHANG) != child) continue;
      if (WIFEXITED(status)) return WEXITSTATUS(status);
      throw std::runtime_error(
          fmt::format("the worker process was ended by SIG{}", sigabbrev_np(WTERMSIG(status))));
    }
    ::kill(child, SIGKILL);
    // The caller's cleanup must not start while the child can still write.
    reap(child);
    throw Interrupted{signal};
  }
}

void end_by(int signal) {
  std::fflush(nullptr);
  ::signal(signal, SIG_DFL);
  // While blocked, the raised signal would only stay pending.
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, signal);
  ::sigprocmask(SIG_UNBLOCK, &only, nullptr);
  ::raise(signal);
  ::_exit(128 + signal);
}

}  // namespace orvo::admin
