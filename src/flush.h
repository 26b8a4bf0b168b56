// The save-before-close protocol: nothing ends the program before the page could save.
//
// Before a close of the window "main", an exit request, or an update's restart passes, the
// shell calls the page's `window.__kavraFlush(id)` and waits for `flush_complete(id, proceed)`.
// The page may `flush_hold(id)` while it asks the person; a held flush waits without limit,
// until the loop ends (the start-up then closes the registry, which ends every flush at once).
// A page that stays silent is handled by fixed rules: a clean project proceeds after `wait`
// (2 s); a dirty one gets `extension` (20 s) more and then a native question, "Keep Waiting"
// or "Quit Without Saving".
//
// Start-up creates one `Lifecycle` (the shared values below) and registers it:
//   builder.on_window_event([lc](shell::Window& w, shell::WindowEvent& e) { flush::handle_window_event(w, e, lc); });
//   app->run([lc](shell::App& a, shell::RunEvent& e) { flush::handle_run_event(a, e, lc); });
// `update_install` takes `flags->flushing` by exchange and calls `run_flush` itself.
//
// Lock rule: FlushRegistry's two locks are never held together; a lock found poisoned (a thread
// failed inside it) ends the program with "FlushRegistry mutex poisoned".
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string_view>

#include "platform/worker_pool.h"
#include "shell/app.h"

namespace flush {

// `flushing`: a flush (or an update's guarded install) is under way; taken by exchange, so one
// requester wins. `decided`: the exit or close may pass without another flush.
struct ExitFlags {
  std::atomic<bool> flushing{false};
  std::atomic<bool> decided{false};
};

// The open project has unsaved changes; written only by `set_dirty`.
class ProjectDirty {
 public:
  void store(bool dirty) { dirty_.store(dirty, std::memory_order_seq_cst); }
  bool load() const { return dirty_.load(std::memory_order_acquire); }

 private:
  std::atomic<bool> dirty_{false};
};

// A mutex that remembers a thread failing (throwing) while it held it.
class PoisonMutex {
 public:
  class Guard {
   public:
    explicit Guard(PoisonMutex& m);
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard();

   private:
    PoisonMutex& m_;
    int exceptions_at_entry_;
  };

 private:
  std::mutex mutex_;
  bool poisoned_ = false;
};

// Flush ids, the answer channel of each waiting flush, and the ids the page holds.
class FlushRegistry {
 public:
  struct Ticket {
    std::uint32_t id;
    platform::OneShotReceiver<bool> answer;
  };

  // A new id (0 first, wrapping after 2^32) and its answer channel; an older sender still
  // registered under the same id is dropped.
  Ticket create();
  // Un-holds the id, then drops its sender (if any).
  void cancel(std::uint32_t id);
  bool is_held(std::uint32_t id);
  void hold(std::uint32_t id);
  void unhold(std::uint32_t id);
  // Removes and returns the id's sender.
  std::optional<platform::OneShotSender<bool>> take(std::uint32_t id);
  // The loop has ended: drops every sender, so each waiting flush ends at once, and every later
  // ticket comes with its channel already closed.
  void close();
  bool closed();

 private:
  PoisonMutex pending_mutex_;
  bool closed_ = false;  // under pending_mutex_
  std::map<std::uint32_t, platform::OneShotSender<bool>> pending_;
  PoisonMutex held_mutex_;
  std::set<std::uint32_t> held_;
  std::atomic<std::uint32_t> next_id_{0};
};

// The waits of `run_flush`; tests shorten them.
struct Timings {
  platform::Duration wait = std::chrono::seconds(2);
  platform::Duration extension = std::chrono::seconds(20);
};

// What the run-event and window-event callbacks hold, shared with the registered state.
struct Lifecycle {
  std::shared_ptr<ExitFlags> flags = std::make_shared<ExitFlags>();
  std::shared_ptr<FlushRegistry> registry = std::make_shared<FlushRegistry>();
  std::shared_ptr<ProjectDirty> dirty = std::make_shared<ProjectDirty>();
  Timings timings;
  // Runs at the final exit event (the crash-report client's last 2 s send).
  std::function<void()> on_final_exit;
};

// "[lifecycle] {message}" on standard error while KAVRA_LIFECYCLE_TRACE is present (read each call).
void trace_lifecycle(std::string_view message);

// Asks the page in `window` and answers whether the close or exit may proceed. Blocks its
// worker thread; never call it on the main thread. Once the registry is closed (the loop has
// ended) it ends at once with false: the program goes anyway, and nothing may be done to the
// ended application or started in its name (an update's install).
bool run_flush(const shell::Window& window, FlushRegistry& registry, const ProjectDirty& dirty,
               const Timings& timings = {});

// The callbacks start-up registers.
void handle_run_event(shell::App& app, shell::RunEvent& event, const Lifecycle& lifecycle);
void handle_window_event(shell::Window& window, shell::WindowEvent& event, const Lifecycle& lifecycle);

// The tasks the callbacks start on the worker pool; they clear `flushing` when done.
void exit_flush_task(shell::App& app, const Lifecycle& lifecycle);
void close_flush_task(shell::App& app, std::string label, const Lifecycle& lifecycle);

// The page's commands (main thread).
void flush_hold(FlushRegistry& registry, std::uint32_t id);
void flush_complete(FlushRegistry& registry, std::uint32_t id, std::optional<bool> proceed);
void set_dirty(ProjectDirty& dirty, bool value);

}  // namespace flush
