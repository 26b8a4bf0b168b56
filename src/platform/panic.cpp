/*
 * Keeps one process-wide fatal-error hook behind a mutex, starting with one that prints to
 * standard error. Reporting copies the shared pointer under the lock and runs the hook outside it,
 * so a hook replaced meanwhile stays alive until its running call returns. fatal aborts only after
 * the hook returns.
 */
#include "platform/panic.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace platform {
namespace {

void default_hook(const PanicInfo& info) {
  std::string text = describe_panic(info);
  std::fprintf(stderr, "%s\n", text.c_str());
  std::fflush(stderr);
}

// The one process-wide hook slot; replaced only at start-up.
std::mutex hook_mutex;
std::shared_ptr<const PanicHook>& hook_slot() {
  // Built on first use, so a report made before any set_panic_hook still finds the default hook.
  static std::shared_ptr<const PanicHook> slot = std::make_shared<const PanicHook>(default_hook);
  return slot;
}

PanicInfo info_from(std::string message, const std::source_location& where) {
  return PanicInfo{where.file_name(), static_cast<unsigned>(where.line()),
                   static_cast<unsigned>(where.column()), std::move(message)};
}

}  // namespace

std::string describe_panic(const PanicInfo& info) {
  std::string text = "panicked at " + info.file + ":" + std::to_string(info.line) + ":" +
                     std::to_string(info.column);
  if (!info.message.empty()) text += ":\n" + info.message;
  return text;
}

std::shared_ptr<const PanicHook> take_panic_hook() {
  std::lock_guard lock(hook_mutex);
  return hook_slot();
}

void set_panic_hook(PanicHook hook) {
  // The new hook is allocated before the lock is taken, so the locked part is only a pointer swap.
  auto next = std::make_shared<const PanicHook>(std::move(hook));
  std::lock_guard lock(hook_mutex);
  hook_slot() = std::move(next);
}

void report_panic(const PanicInfo& info) {
  auto hook = take_panic_hook();
  (*hook)(info);
}

void report_panic(std::string message, std::source_location where) {
  report_panic(info_from(std::move(message), where));
}

void fatal(std::string message, std::source_location where) {
  report_panic(info_from(std::move(message), where));
  std::abort();
}

}  // namespace platform
