#include "platform/worker_pool.h"

#include <atomic>
#include <chrono>
#include <gtest/gtest.h>

#include "platform/panic.h"

namespace {

using namespace std::chrono_literals;
using platform::RecvStatus;

// Commands block their worker on purpose (dialogs, flushes, tool runs): 64 tasks that each
// block for a second must not keep one more short task from running at once.
TEST(WorkerPool, NeverStarvesBehindBlockedTasks) {
  platform::WorkerPool pool(200ms);
  std::atomic<int> blocked_done{0};
  for (int i = 0; i < 64; ++i) pool.spawn([&] { platform::sleep_for(1s); ++blocked_done; });
  auto [tx, rx] = platform::oneshot<int>();
  auto start = std::chrono::steady_clock::now();
  pool.spawn([tx = std::make_shared<platform::OneShotSender<int>>(std::move(tx))] { tx->send(7); });
  std::optional<int> got;
  ASSERT_EQ(rx.recv_for(500ms, got), RecvStatus::Value);
  EXPECT_EQ(*got, 7);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 900ms);
  EXPECT_EQ(blocked_done.load(), 0);
}

TEST(WorkerPool, IdleWorkersAreReusedAndEnd) {
  platform::WorkerPool pool(50ms);
  for (int i = 0; i < 10; ++i) {
    auto [tx, rx] = platform::oneshot<int>();
    pool.spawn([tx = std::make_shared<platform::OneShotSender<int>>(std::move(tx)), i] { tx->send(i); });
    EXPECT_EQ(rx.recv(), i);
  }
  EXPECT_LE(pool.thread_count(), 2u);
  platform::sleep_for(300ms);
  EXPECT_EQ(pool.thread_count(), 0u);
}

// A task that throws is reported through the fatal-error hook and its caller is told why.
TEST(WorkerPool, ThrowingTaskIsReportedAndAnswered) {
  auto previous = platform::take_panic_hook();
  std::atomic<int> hooked{0};
  platform::set_panic_hook([&](const platform::PanicInfo& info) {
    if (info.message == "bad state") ++hooked;
  });
  platform::WorkerPool pool(50ms);
  auto [tx, rx] = platform::oneshot<std::string>();
  auto sender = std::make_shared<platform::OneShotSender<std::string>>(std::move(tx));
  pool.spawn([] { throw std::runtime_error("bad state"); },
             [sender](std::string why) { sender->send(why); });
  EXPECT_EQ(rx.recv(), "bad state");
  platform::set_panic_hook(*previous);
  EXPECT_EQ(hooked.load(), 1);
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
