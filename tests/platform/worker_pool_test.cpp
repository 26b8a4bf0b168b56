#include "platform/worker_pool.h"

#include <atomic>
#include <chrono>
#include <gtest/gtest.h>

#include "platform/panic.h"

namespace {

using namespace std::chrono_literals;
using platform::RecvStatus;

// Commands block their worker on purpose (dialogs, flushes, tool runs): 64 tasks that each
// block must not keep one more short task from running while they still block.
TEST(WorkerPool, NeverStarvesBehindBlockedTasks) {
  platform::WorkerPool pool(200ms);
  std::mutex gate_mutex;
  std::condition_variable gate;
  bool open = false;
  std::atomic<int> blocked_done{0};
  for (int i = 0; i < 64; ++i) {
    pool.spawn([&] {
      std::unique_lock lock(gate_mutex);
      gate.wait_for(lock, 30s, [&] { return open; });
      ++blocked_done;
    });
  }
  auto [tx, rx] = platform::oneshot<int>();
  pool.spawn([tx = std::make_shared<platform::OneShotSender<int>>(std::move(tx))] { tx->send(7); });
  std::optional<int> got;
  ASSERT_EQ(rx.recv_for(20s, got), RecvStatus::Value);
  EXPECT_EQ(*got, 7);
  EXPECT_EQ(blocked_done.load(), 0);
  {
    std::lock_guard lock(gate_mutex);
    open = true;
  }
  gate.notify_all();
}

// Workers that stay idle past the idle time-out end; the pool keeps no threads it does not use.
TEST(WorkerPool, IdleWorkersEnd) {
  platform::WorkerPool pool(20ms);
  for (int i = 0; i < 10; ++i) {
    auto [tx, rx] = platform::oneshot<int>();
    pool.spawn([tx = std::make_shared<platform::OneShotSender<int>>(std::move(tx)), i] { tx->send(i); });
    EXPECT_EQ(rx.recv(), i);
  }
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (pool.thread_count() != 0 && std::chrono::steady_clock::now() < deadline) platform::sleep_for(10ms);
  EXPECT_EQ(pool.thread_count(), 0u);
}

// A task that throws is reported through the fatal-error hook, at its place in the source
// named from the source root, and its caller is told why.
TEST(WorkerPool, ThrowingTaskIsReportedAndAnswered) {
  auto previous = platform::take_panic_hook();
  std::atomic<int> hooked{0};
  std::string file;
  platform::set_panic_hook([&](const platform::PanicInfo& info) {
    if (info.message != "bad state") return;
    file = info.file;
    ++hooked;
  });
  platform::WorkerPool pool(50ms);
  auto [tx, rx] = platform::oneshot<std::string>();
  auto sender = std::make_shared<platform::OneShotSender<std::string>>(std::move(tx));
  pool.spawn([] { throw std::runtime_error("bad state"); },
             [sender](std::string why) { sender->send(why); });
  EXPECT_EQ(rx.recv(), "bad state");
  platform::set_panic_hook(*previous);
  EXPECT_EQ(hooked.load(), 1);
  EXPECT_EQ(file, "src/platform/worker_pool.cpp");
}

TEST(OneShot, DroppedSenderClosesAndTimeoutKeepsReceiverUsable) {
  auto [tx, rx] = platform::oneshot<int>();
  std::optional<int> out;
  EXPECT_EQ(rx.recv_for(10ms, out), RecvStatus::Timeout);
  { auto gone = std::move(tx); }
  EXPECT_EQ(rx.recv_for(10ms, out), RecvStatus::Closed);
  EXPECT_FALSE(rx.recv().has_value());
}

}  // namespace
