#include "platform/interrupt_guard.h"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "platform/panic.h"

namespace platform {
namespace {

sigset_t interrupt_only() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  return set;
}

// The parked thread: SIGINT is open here whatever mask it was started with. A signal taken
// here runs its handler and wakes the poll; only the stop event ends the wait.
void receive_interrupts(int stop) {
  sigset_t set = interrupt_only();
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  pollfd waiting{stop, POLLIN, 0};
  while (::poll(&waiting, 1, -1) < 0 && errno == EINTR) {
  }
}

}  // namespace

InterruptGuard::InterruptGuard() : stop_(::eventfd(0, EFD_CLOEXEC)) {
  KAVRA_CHECK(stop_.valid(), "no eventfd for the interrupt receiver");
  receiver_ = std::thread(receive_interrupts, stop_.get());
  pthread_setname_np(receiver_.native_handle(), "kavra-interrupt");
  sigset_t set = interrupt_only();
  pthread_sigmask(SIG_BLOCK, &set, &previous_mask_);
}

InterruptGuard::~InterruptGuard() {
  std::uint64_t one = 1;
  KAVRA_CHECK(::write(stop_.get(), &one, sizeof one) == sizeof one, "the interrupt receiver cannot be stopped");
  receiver_.join();
  // A SIGINT that arrived meanwhile and found no open thread is delivered here, to the handler.
  pthread_sigmask(SIG_SETMASK, &previous_mask_, nullptr);
}

}  // namespace platform
