// Fatal errors and the fatal-error hook chain.
//
// A fatal error anywhere in the program goes through one installed hook. The hook gets the
// source location and the message; start-up installs the telemetry hook in front of the
// default one, which prints the report on standard error. `fatal` then ends the process.
// A worker task whose body throws is reported through the same hook (see `report_panic`)
// but the process goes on: the task's caller is answered with an error instead.
#pragma once

#include <functional>
#include <memory>
#include <source_location>
#include <string>

namespace platform {

struct PanicInfo {
  std::string file;
  unsigned line = 0;
  unsigned column = 0;
  std::string message;  // empty when the failure carries none
};

// "panicked at FILE:LINE:COL", then ":" + "\n" + message when there is a message.
std::string describe_panic(const PanicInfo& info);

using PanicHook = std::function<void(const PanicInfo&)>;

// The hook installed now (the default prints `describe_panic` on standard error).
std::shared_ptr<const PanicHook> take_panic_hook();
void set_panic_hook(PanicHook hook);

// Runs the installed hook; the caller decides whether the process goes on.
void report_panic(const PanicInfo& info);
void report_panic(std::string message, std::source_location where = std::source_location::current());

// Runs the installed hook, then aborts the process.
[[noreturn]] void fatal(std::string message, std::source_location where = std::source_location::current());

}  // namespace platform

// An invariant that must hold; a broken one is a fatal error with its location.
#define KAVRA_CHECK(cond, message)                           \
  do {                                                       \
    if (!(cond)) ::platform::fatal(std::string(message));    \
  } while (0)
