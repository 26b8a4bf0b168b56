// InterruptGuard: keeps the terminal's interrupt (SIGINT) away from the processes that the
// guarding thread starts, while this process goes on taking it.
//
//   {
//     platform::InterruptGuard guard;   // on the thread that starts the helper processes
//     run_the_loop();                   // SIGINT still reaches this process's handler
//   }                                   // the thread's own signal mask is back
//
// Ctrl+C in a terminal sends SIGINT to every process of the foreground job, and a process a
// library starts (WebKit's web, network and GPU processes) stays in that job. Such a child keeps
// the signal mask of the thread that starts it, through fork and exec alike (GLib's spawn, which
// WebKit uses, leaves the mask as it is), so the guarding thread keeps SIGINT blocked and its
// children never see the signal. (An ignored SIGINT would pass on too, but this process must
// take it.) Process-directed SIGINT then goes to another thread: the guard keeps one of its own
// parked with SIGINT open, so there is always one, and the handler installed for SIGINT (GLib's,
// for instance) runs there. Without a handler, the default still ends the process.
//
// Processes that must take SIGINT as usual set their own mask when they are started
// (platform::Child and the desktop's openers do). Neither copied nor moved: a guard belongs to
// the thread and the scope that made it.
#pragma once

#include <signal.h>

#include <thread>

#include "platform/unique_fd.h"

namespace platform {

class InterruptGuard {
 public:
  InterruptGuard();
  ~InterruptGuard();
  InterruptGuard(const InterruptGuard&) = delete;
  InterruptGuard& operator=(const InterruptGuard&) = delete;

 private:
  sigset_t previous_mask_;  // of the guarding thread
  UniqueFd stop_;           // an eventfd; written once to let the parked thread go
  std::thread receiver_;
};

}  // namespace platform
