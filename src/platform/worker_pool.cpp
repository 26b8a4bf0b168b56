#include "platform/worker_pool.h"

#include <exception>
#include <thread>

#include "platform/panic.h"

namespace platform {
namespace {

std::string exception_message(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (...) {
    return "a task failed with an unknown exception";
  }
}

}  // namespace

WorkerPool::WorkerPool(Duration idle_timeout) : idle_timeout_(idle_timeout) {}

WorkerPool::~WorkerPool() {
  std::unique_lock lock(mutex_);
  stopping_ = true;
  wake_.notify_all();
  all_done_.wait(lock, [&] { return threads_ == 0; });
}

void WorkerPool::spawn(Task task, PanicHandler on_panic) {
  std::lock_guard lock(mutex_);
  queue_.push_back(Job{std::move(task), std::move(on_panic)});
  // Never let a task wait behind blocked workers: no idle worker for it means a new thread.
  if (idle_ >= queue_.size()) {
    wake_.notify_one();
    return;
  }
  ++threads_;
  std::thread([this] { worker_loop(); }).detach();
}

std::size_t WorkerPool::thread_count() const {
  std::lock_guard lock(mutex_);
  return threads_;
}

void WorkerPool::worker_loop() {
  std::unique_lock lock(mutex_);
  for (;;) {
    ++idle_;
    bool woke = wake_.wait_for(lock, idle_timeout_, [&] { return !queue_.empty() || stopping_; });
    --idle_;
    if (!woke || queue_.empty()) break;  // idle too long, or stopping with nothing left
    Job job = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    try {
      job.task();
    } catch (...) {
      std::string message = exception_message(std::current_exception());
      report_panic(message);
      if (job.on_panic) job.on_panic(message);
    }
    job = Job{};  // release what the task captured before taking the lock again
    lock.lock();
  }
  --threads_;
  if (threads_ == 0) all_done_.notify_all();
}

WorkerPool& WorkerPool::shared() {
  // Process-wide on purpose: every task of the program runs here, and it lives until exit.
  static WorkerPool* pool = new WorkerPool();
  return *pool;
}

void sleep_for(Duration d) { std::this_thread::sleep_for(d); }

}  // namespace platform
