// The async run time: a worker pool, sleeping, waiting with a time-out, one-shot channels
// and a lock that may be held across blocking work.
//
// Several commands block their worker by design (a file dialog waits for the person, a flush
// waits for the page, `matc` runs for seconds), so the pool never lets a task wait for a free
// worker: when every worker is busy, `spawn` starts another thread. Idle workers end after
// `idle_timeout`.
//
//   platform::WorkerPool::shared().spawn([] { ... }, [](std::string why) { ... });
//
// A task that throws is caught at its edge: the failure goes through the fatal-error hook
// (platform/panic.h) and `on_panic` gets its message, so a waiting caller can be answered.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace platform {

using Duration = std::chrono::steady_clock::duration;

class WorkerPool {
 public:
  using Task = std::function<void()>;
  using PanicHandler = std::function<void(std::string message)>;

  explicit WorkerPool(Duration idle_timeout = std::chrono::seconds(30));
  ~WorkerPool();  // waits for running tasks to end
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  void spawn(Task task, PanicHandler on_panic = {});

  std::size_t thread_count() const;

  // The process's pool, made on first use and kept for the life of the process.
  static WorkerPool& shared();

 private:
  struct Job {
    Task task;
    PanicHandler on_panic;
  };
  void worker_loop();

  Duration idle_timeout_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable all_done_;
  std::deque<Job> queue_;
  std::size_t threads_ = 0;
  std::size_t idle_ = 0;
  bool stopping_ = false;
};

void sleep_for(Duration d);

// One value, sent once, received once. Either half may be dropped; a receiver whose
// sender is gone without sending sees `Closed`.
enum class RecvStatus { Value, Timeout, Closed };

template <class T>
class OneShotState {
 public:
  bool send(T value) {
    std::lock_guard lock(mutex_);
    if (receiver_gone_ || value_ || sent_) return false;
    value_ = std::move(value);
    sent_ = true;
    ready_.notify_all();
    return true;
  }
  void close_sender() {
    std::lock_guard lock(mutex_);
    sender_gone_ = true;
    ready_.notify_all();
  }
  void close_receiver() {
    std::lock_guard lock(mutex_);
    receiver_gone_ = true;
  }
  // Waits up to `limit` (forever when empty); on Value, `out` holds the value.
  RecvStatus wait(std::optional<Duration> limit, std::optional<T>& out) {
    std::unique_lock lock(mutex_);
    auto ready = [&] { return value_.has_value() || sender_gone_; };
    if (limit) {
      if (!ready_.wait_for(lock, *limit, ready)) return RecvStatus::Timeout;
    } else {
      ready_.wait(lock, ready);
    }
    if (!value_) return RecvStatus::Closed;
    out = std::move(value_);
    value_.reset();
    sender_gone_ = true;  // the one value has been taken
    return RecvStatus::Value;
  }

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::optional<T> value_;
  bool sent_ = false;
  bool sender_gone_ = false;
  bool receiver_gone_ = false;
};

template <class T>
class OneShotSender {
 public:
  explicit OneShotSender(std::shared_ptr<OneShotState<T>> s) : state_(std::move(s)) {}
  OneShotSender(OneShotSender&&) noexcept = default;
  OneShotSender& operator=(OneShotSender&& other) noexcept {
    if (this != &other) { drop(); state_ = std::move(other.state_); }
    return *this;
  }
  ~OneShotSender() { drop(); }
  // False when the receiver is gone or a value was already sent.
  bool send(T value) {
    if (!state_) return false;
    bool sent = state_->send(std::move(value));
    drop();
    return sent;
  }

 private:
  void drop() {
    if (state_) state_->close_sender();
    state_.reset();
  }
  std::shared_ptr<OneShotState<T>> state_;
};

template <class T>
class OneShotReceiver {
 public:
  explicit OneShotReceiver(std::shared_ptr<OneShotState<T>> s) : state_(std::move(s)) {}
  OneShotReceiver(OneShotReceiver&&) noexcept = default;
  OneShotReceiver& operator=(OneShotReceiver&&) noexcept = default;
  ~OneShotReceiver() {
    if (state_) state_->close_receiver();
  }
  // Blocks until the value arrives or the sender is dropped.
  std::optional<T> recv() {
    std::optional<T> out;
    state_->wait(std::nullopt, out);
    return out;
  }
  // Waits at most `limit`; the receiver stays usable after a time-out.
  RecvStatus recv_for(Duration limit, std::optional<T>& out) { return state_->wait(limit, out); }

 private:
  std::shared_ptr<OneShotState<T>> state_;
};

template <class T>
std::pair<OneShotSender<T>, OneShotReceiver<T>> oneshot() {
  auto state = std::make_shared<OneShotState<T>>();
  return {OneShotSender<T>(state), OneShotReceiver<T>(state)};
}

// A lock that a task may hold across blocking work (a network request, a file write).
// With one thread per running task this is a plain mutex; the type names the intent.
class AsyncMutex {
 public:
  class Guard {
   public:
    explicit Guard(std::unique_lock<std::mutex> l) : lock_(std::move(l)) {}
   private:
    std::unique_lock<std::mutex> lock_;
  };
  Guard lock() { return Guard(std::unique_lock(mutex_)); }

 private:
  std::mutex mutex_;
};

}  // namespace platform
