// A stand-in for the program around one of its helpers. It takes SIGINT as the program does
// (the terminal's Ctrl+C is the program's to answer: it says "interrupt" on its standard
// output), starts `argv[1]` with the rest of the arguments as a helper from a thread of its
// own that waits for it, as a command's worker does, says "helper <pid>", and exits when its
// standard input ends, without ending the helper itself: as the program exits, a worker still
// waiting for its helper is not unwound.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "platform/child_process.h"
#include "platform/interrupt_guard.h"

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  struct sigaction taking {};
  taking.sa_handler = [](int) {
    static const char said[] = "interrupt\n";
    [[maybe_unused]] ssize_t n = ::write(STDOUT_FILENO, said, sizeof said - 1);
  };
  sigaction(SIGINT, &taking, nullptr);
  platform::InterruptGuard guard;  // as around the program's main loop, where its workers start
  std::vector<std::string> args(argv + 2, argv + argc);
  std::thread([program = std::string(argv[1]), args] {
    auto helper = platform::Child::spawn_helper(program, args);
    if (!helper) std::_Exit(3);
    std::printf("helper %d\n", static_cast<int>(helper->pid()));
    std::fflush(stdout);
    (void)helper->wait();
  }).detach();
  char c;
  while (::read(STDIN_FILENO, &c, 1) > 0) {
  }
  std::exit(0);
}
