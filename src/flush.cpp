/*
 * Runs the save-before-close handshake with the page. A close of window "main" or an exit request
 * is stopped on the main thread, and a worker task evaluates the page's flush hook under a fresh
 * registry id. The task then waits on that id's one-shot channel until `flush_complete` sends an
 * answer, the wait rules decide, or the registry is closed. `ExitFlags` lets one flush run at a
 * time and lets the close or exit pass once it is decided. Calls on the window or application from
 * the task are posted to the main thread through `on_main`.
 */
#include "flush.h"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <thread>

#include "platform/panic.h"

namespace flush {
namespace {

constexpr std::string_view kMainWindow = "main";

// The script yields null when the page has not defined the hook, so no answer ever comes and the
// wait rules decide; for id 7 it calls `window.__kavraFlush(7)`.
std::string flush_script(std::uint32_t id) {
  return "(typeof window.__kavraFlush === 'function') ? window.__kavraFlush(" + std::to_string(id) + ") : null";
}

shell::MessageDialogOptions not_responding_question() {
  shell::MessageDialogOptions q;
  q.title = "Kavra Editor";
  q.message = "Kavra Editor is not responding, and the open project has unsaved changes.";
  q.kind = shell::MessageKind::Warning;
  q.ok_label = "Keep Waiting";
  q.cancel_label = "Quit Without Saving";
  return q;
}

// Runs `f` on the main thread and waits for its result; none when the loop dropped it unrun.
// Window calls go through here so that a backend bound to its main thread is never touched
// from a worker.
template <class F>
auto on_main(shell::App& app, F f) -> std::optional<decltype(f())> {
  using T = decltype(f());
  // Already on the main thread, `f` runs directly; posting it and blocking here would wait on a
  // loop that cannot run it.
  if (app.on_main_thread()) return f();
  auto [tx, rx] = platform::oneshot<T>();
  auto sender = std::make_shared<platform::OneShotSender<T>>(std::move(tx));
  app.post([f, sender = std::move(sender)]() mutable { sender->send(f()); });
  // If the loop drops the posted task unrun, the sender is destroyed unsent, the channel closes
  // and this yields none.
  return rx.recv();
}

std::string label_id(const std::string& label, std::uint32_t id) {
  return "label=" + label + " id=" + std::to_string(id);
}

// Shows the question from a thread of its own; true exactly when "Keep Waiting" was chosen.
bool ask_keep_waiting(shell::App& app) {
  auto [tx, rx] = platform::oneshot<bool>();
  // A thread of its own carries the blocking native question; an asker that ends without sending
  // counts as "Quit Without Saving" through value_or(false).
  std::thread asker([&app, tx = std::move(tx)]() mutable { tx.send(app.ask(not_responding_question())); });
  auto answer = rx.recv();
  asker.join();
  return answer.value_or(false);
}

enum class Outcome { Answered, Dropped, TimedOut };

struct Wait {
  Outcome outcome;
  bool proceed = true;
};

// With a limit the wait can time out; without one it blocks until an answer arrives or the sender
// is dropped (cancelled, a replaced id, or a closed registry).
Wait wait_for_answer(platform::OneShotReceiver<bool>& answer, std::optional<platform::Duration> limit) {
  std::optional<bool> value;
  platform::RecvStatus status = platform::RecvStatus::Closed;
  if (limit) {
    status = answer.recv_for(*limit, value);
  } else {
    value = answer.recv();
    status = value ? platform::RecvStatus::Value : platform::RecvStatus::Closed;
  }
  if (status == platform::RecvStatus::Value) return {Outcome::Answered, *value};
  // A dropped channel proceeds; `run_flush` then turns it into false if the registry was closed.
  if (status == platform::RecvStatus::Closed) return {Outcome::Dropped, true};
  return {Outcome::TimedOut, true};
}

bool report(const Wait& w, const std::string& label, std::uint32_t id) {
  if (w.outcome == Outcome::Answered)
    trace_lifecycle("flush ack " + label_id(label, id) + " proceed=" + (w.proceed ? "true" : "false"));
  else
    trace_lifecycle("flush ack channel dropped " + label_id(label, id));
  return w.proceed;
}

// Cancelling removes both the held mark and the sender, so a late `flush_complete` for this id
// finds no pending entry.
bool proceed_unanswered(FlushRegistry& registry, const std::string& label, std::uint32_t id) {
  registry.cancel(id);
  trace_lifecycle("flush TIMEOUT " + label_id(label, id) + " (clean project or quit chosen)");
  return true;
}

void spawn_task(shell::App& app, std::function<void()> task, std::shared_ptr<ExitFlags> flags) {
  // A task that fails must not leave `flushing` set, or no close or exit could pass again.
  app.spawn(std::move(task), [flags](std::string) {
    // This callback clears `flushing` when the task fails.
    flags->flushing.store(false, std::memory_order_release);
  });
}

}  // namespace

// --- PoisonMutex --------------------------------------------------------------------------

PoisonMutex::Guard::Guard(PoisonMutex& m) : m_(m), exceptions_at_entry_(std::uncaught_exceptions()) {
  m_.mutex_.lock();
  if (m_.poisoned_) {
    // The lock is released before the fatal error so it is not left held.
    m_.mutex_.unlock();
    platform::fatal("FlushRegistry mutex poisoned");
  }
}

PoisonMutex::Guard::~Guard() {
  // A count above the one at entry means the guard is being destroyed while an exception raised
  // under the lock unwinds (entry 0, now 1), so later lockers fail fast.
  if (std::uncaught_exceptions() > exceptions_at_entry_) m_.poisoned_ = true;
  m_.mutex_.unlock();
}

// --- FlushRegistry ------------------------------------------------------------------------

FlushRegistry::Ticket FlushRegistry::create() {
  // Relaxed ordering is enough: only distinct values are needed, and a value reused after wrapping
  // is handled by the replacement below.
  std::uint32_t id = next_id_.fetch_add(1, std::memory_order_relaxed);
  auto [tx, rx] = platform::oneshot<bool>();
  std::optional<platform::OneShotSender<bool>> replaced;
  {
    PoisonMutex::Guard lock(pending_mutex_);
    // Once the registry is closed the sender is never registered; it dies with `replaced`, so this
    // ticket's wait reports Dropped at once.
    if (closed_) {
      replaced.emplace(std::move(tx));  // dropped below, outside the lock
      return Ticket{id, std::move(rx)};
    }
    auto [it, inserted] = pending_.try_emplace(id, std::move(tx));
    // A stale sender still under a wrapped id is moved out and destroyed after the lock is
    // released, ending that older wait as dropped.
    if (!inserted) {
      replaced.emplace(std::move(it->second));
      it->second = std::move(tx);
    }
  }
  return Ticket{id, std::move(rx)};
}

void FlushRegistry::cancel(std::uint32_t id) {
  unhold(id);
  (void)take(id);
}

bool FlushRegistry::is_held(std::uint32_t id) {
  PoisonMutex::Guard lock(held_mutex_);
  return held_.contains(id);
}

void FlushRegistry::hold(std::uint32_t id) {
  PoisonMutex::Guard lock(held_mutex_);
  held_.insert(id);
}

void FlushRegistry::unhold(std::uint32_t id) {
  PoisonMutex::Guard lock(held_mutex_);
  held_.erase(id);
}

// The sender leaves the map under the lock, and the caller sends on it after the lock is released.
std::optional<platform::OneShotSender<bool>> FlushRegistry::take(std::uint32_t id) {
  std::optional<platform::OneShotSender<bool>> sender;
  {
    PoisonMutex::Guard lock(pending_mutex_);
    auto it = pending_.find(id);
    if (it == pending_.end()) return std::nullopt;
    sender.emplace(std::move(it->second));
    pending_.erase(it);
  }
  return sender;
}

void FlushRegistry::close() {
  std::map<std::uint32_t, platform::OneShotSender<bool>> dropped;
  {
    PoisonMutex::Guard lock(pending_mutex_);
    closed_ = true;
    // The senders are destroyed when `dropped` leaves scope after the lock is released, and each
    // waiting receiver then sees its channel closed.
    dropped.swap(pending_);
  }
}

bool FlushRegistry::closed() {
  PoisonMutex::Guard lock(pending_mutex_);
  return closed_;
}

// --- trace --------------------------------------------------------------------------------

void trace_lifecycle(std::string_view message) {
  // The variable is read on every call, so nothing is cached between calls.
  if (std::getenv("KAVRA_LIFECYCLE_TRACE") == nullptr) return;
  std::string line = "[lifecycle] " + std::string(message) + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);  // one write, so lines of two threads never mix
}

// --- the flush ----------------------------------------------------------------------------

namespace {

bool ask_page(const shell::Window& window, FlushRegistry& registry, const ProjectDirty& dirty, const Timings& timings) {
  const std::string label = window.label();
  auto [id, answer] = registry.create();
  trace_lifecycle("flush start " + label_id(label, id));

  // The eval runs on the main thread; `started` is none when the loop ended before running it.
  auto started = on_main(window.app(), [&window, script = flush_script(id)] { return window.eval(script); });
  // A flush whose script could not start proceeds rather than blocking the close or exit.
  if (!started || !started->ok()) {
    std::string err = started ? started->error().message : "the event loop has ended";
    trace_lifecycle("flush eval failed " + label_id(label, id) + " err=" + err);
    registry.cancel(id);
    return true;
  }

  platform::Duration wait = timings.wait;
  bool extended = false;
  // With the defaults and a silent page: a clean project proceeds after 2 s; a dirty one waits 2
  // s, then 20 s, then asks; "Keep Waiting" gives another 20 s before the next question. `dirty`
  // is re-read after each timeout, so a project saved meanwhile proceeds.
  for (;;) {
    // The receiver is only borrowed: an answer that comes during a later wait still counts.
    Wait w = wait_for_answer(answer, wait);
    if (w.outcome != Outcome::TimedOut) return report(w, label, id);
    // The held check comes only after a timeout; a held flush then waits with no limit for an
    // answer or a close of the registry.
    if (registry.is_held(id)) return report(wait_for_answer(answer, std::nullopt), label, id);
    if (!dirty.load()) return proceed_unanswered(registry, label, id);
    if (!extended) {
      extended = true;
      wait = timings.extension;
      continue;
    }
    if (!ask_keep_waiting(window.app())) return proceed_unanswered(registry, label, id);
  }
}

}  // namespace

bool run_flush(const shell::Window& window, FlushRegistry& registry, const ProjectDirty& dirty,
               const Timings& timings) {
  const bool proceed = ask_page(window, registry, dirty, timings);
  // A closed registry overrides any answer, including one the page gave.
  if (!registry.closed()) return proceed;
  trace_lifecycle("flush ended with the loop label=" + window.label());
  return false;
}

// --- exit requests ------------------------------------------------------------------------

void handle_run_event(shell::App& app, shell::RunEvent& event, const Lifecycle& lifecycle) {
  if (event.kind == shell::RunEventKind::Exit) {
    if (lifecycle.on_final_exit) lifecycle.on_final_exit();
    return;
  }
  if (event.kind != shell::RunEventKind::ExitRequested) return;
  // The optional code is printed as "Some(n)" or "None".
  std::string code = event.code ? "Some(" + std::to_string(*event.code) + ")" : "None";
  trace_lifecycle("RunEvent::ExitRequested code=" + code);
  if (lifecycle.flags->decided.load(std::memory_order_acquire)) {
    trace_lifecycle("ExitRequested after the decision, allow exit");
    return;
  }
  // The exit is stopped before the flag is taken, so a request ignored below does not end the
  // program either.
  event.prevent_exit();
  // Only the requester whose exchange finds `flushing` false starts a task.
  if (lifecycle.flags->flushing.exchange(true, std::memory_order_acq_rel)) {
    trace_lifecycle("ExitRequested while flushing, ignored");
    return;
  }
  // `lifecycle` is copied into the task, and its shared pointers keep the flags, registry and
  // dirty flag alive while the task runs.
  spawn_task(app, [&app, lifecycle] { exit_flush_task(app, lifecycle); }, lifecycle.flags);
}

void exit_flush_task(shell::App& app, const Lifecycle& lifecycle) {
  auto main_window = on_main(app, [&app] { return app.get_window(kMainWindow); });
  bool proceed = true;
  // Without a main window there is no page to ask, so the exit proceeds.
  if (main_window && *main_window) proceed = run_flush(**main_window, *lifecycle.registry, *lifecycle.dirty, lifecycle.timings);
  if (proceed) {
    trace_lifecycle("ExitRequested flush done, calling app.exit(0)");
    // `decided` is set before `app.exit`, so a later ExitRequested is let through without another
    // flush.
    lifecycle.flags->decided.store(true, std::memory_order_release);
    app.exit(0);
  } else {
    trace_lifecycle("ExitRequested cancelled by the person");
  }
  // `flushing` is cleared in both branches, so a later request can start a new flush.
  lifecycle.flags->flushing.store(false, std::memory_order_release);
}

// --- window closes ------------------------------------------------------------------------

void handle_window_event(shell::Window& window, shell::WindowEvent& event, const Lifecycle& lifecycle) {
  if (event.kind != shell::WindowEventKind::CloseRequested) return;
  trace_lifecycle("WindowEvent::CloseRequested label=" + event.label);
  // Only the window "main" is guarded; other windows close normally.
  if (event.label != kMainWindow) return;
  if (lifecycle.flags->decided.load(std::memory_order_acquire)) return;
  event.prevent_close();
  if (lifecycle.flags->flushing.exchange(true, std::memory_order_acq_rel)) {
    trace_lifecycle("CloseRequested while flushing label=" + event.label + ", ignored");
    return;
  }
  shell::App& app = window.app();
  spawn_task(app, [&app, label = event.label, lifecycle] { close_flush_task(app, label, lifecycle); }, lifecycle.flags);
}

void close_flush_task(shell::App& app, std::string label, const Lifecycle& lifecycle) {
  auto window = on_main(app, [&app, &label] { return app.get_window(label); });
  // A window gone before the task ran needs no flush; clearing `flushing` lets the next request
  // start one.
  if (!window || !*window) {
    lifecycle.flags->flushing.store(false, std::memory_order_release);
    return;
  }
  const shell::Window& target = **window;
  if (run_flush(target, *lifecycle.registry, *lifecycle.dirty, lifecycle.timings)) {
    // `decided` is set before `destroy`, so the close event this may raise passes straight
    // through; the result of the destroy is discarded.
    lifecycle.flags->decided.store(true, std::memory_order_release);
    (void)on_main(app, [&target] { return target.destroy().ok(); });
  } else {
    trace_lifecycle("CloseRequested cancelled label=" + label);
  }
  lifecycle.flags->flushing.store(false, std::memory_order_release);
}

// --- the page's commands ------------------------------------------------------------------

void flush_hold(FlushRegistry& registry, std::uint32_t id) {
  registry.hold(id);
  trace_lifecycle("flush_hold id=" + std::to_string(id));
}

void flush_complete(FlushRegistry& registry, std::uint32_t id, std::optional<bool> proceed) {
  // Unholding first keeps a stale held mark from outliving the flush.
  registry.unhold(id);
  auto sender = registry.take(id);
  if (!sender) {
    trace_lifecycle("flush_complete id=" + std::to_string(id) + " (no pending entry)");
    return;
  }
  sender->send(proceed.value_or(true));  // a flush that stopped listening is no error
  trace_lifecycle("flush_complete id=" + std::to_string(id));
}

void set_dirty(ProjectDirty& dirty, bool value) { dirty.store(value); }

}  // namespace flush
