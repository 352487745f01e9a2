#include <atomic>
#include <chrono>
#include <optional>
#include <thread>

#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

#include "core/runtime/broadcast.hpp"
#include "core/runtime/cancellation.hpp"
#include "core/runtime/channel.hpp"
#include "core/runtime/notifier.hpp"
#include "core/runtime/oneshot.hpp"
#include "core/runtime/runtime.hpp"
#include "core/runtime/timer.hpp"
#include "core/runtime/watch.hpp"
#include "tests/support/bounded_wait.hpp"

namespace {

using namespace std::chrono_literals;
using quorix_core::runtime::RecvError;
using quorix_core::runtime::Runtime;
using quorix_core::runtime::TrySend;
namespace mpsc = quorix_core::runtime::mpsc;
namespace watch = quorix_core::runtime::watch;
namespace broadcast = quorix_core::runtime::broadcast;
namespace oneshot = quorix_core::runtime::oneshot;
using boost::asio::awaitable;
using quorix_test::block_on_within;
using quorix_test::get_within;
using quorix_test::kWaitLimit;
using quorix_test::run_until;

awaitable<void> send_then_flag(mpsc::Sender<int> tx, int value, std::atomic<bool>& flag) {
  co_await tx.send(value);
  flag = true;
}

class ChannelTest : public ::testing::Test {
 protected:
  Runtime rt{"test", 2};
};

TEST_F(ChannelTest, BoundedTrySendDropsWhenFullAndSendWaitsForRoom) {
  auto [tx, rx] = mpsc::channel<int>(2);
  EXPECT_EQ(tx.try_send(1), TrySend::Ok);
  EXPECT_EQ(tx.try_send(2), TrySend::Ok);
  EXPECT_EQ(tx.try_send(3), TrySend::Full);

  // A send on a full queue completes only after the receiver makes room. The sender runs on a
  // context this test drives, so "it has run as far as it can" is exact, not a guess of time.
  boost::asio::io_context sender_ctx;
  std::atomic<bool> sent{false};
  boost::asio::co_spawn(sender_ctx, send_then_flag(tx, 4, sent), boost::asio::detached);
  sender_ctx.poll();
  EXPECT_FALSE(sent.load());
  EXPECT_EQ(rx.blocking_recv_for(kWaitLimit), 1);
  run_until(sender_ctx, [&] { return sent.load(); });
  EXPECT_EQ(rx.try_recv(), 2);
  EXPECT_EQ(rx.try_recv(), 4);
  EXPECT_EQ(rx.try_recv(), std::nullopt);
}

TEST_F(ChannelTest, ClosesForReceiverAfterLastSenderAndDrains) {
  auto [tx, rx] = mpsc::channel<std::string>(8);
  {
    auto tx2 = tx;
    EXPECT_EQ(tx2.try_send("from the copy"), TrySend::Ok);
  }
  EXPECT_EQ(tx.try_send("from the original"), TrySend::Ok);
  { auto gone = std::move(tx); }
  auto got = block_on_within(rt, [](mpsc::Receiver<std::string>& rx) -> awaitable<std::vector<std::string>> {
    std::vector<std::string> items;
    while (auto item = co_await rx.recv()) items.push_back(*item);
    co_return items;
  }(rx));
  EXPECT_EQ(got, (std::vector<std::string>{"from the copy", "from the original"}));
  EXPECT_TRUE(rx.is_closed());
}

TEST_F(ChannelTest, SendsFailOnceReceiverIsGoneOrClosed) {
  auto [tx, rx] = mpsc::channel<int>(4);
  rx.close();
  EXPECT_EQ(tx.try_send(1), TrySend::Closed);
  EXPECT_TRUE(tx.is_closed());

  auto [tx2, rx2] = mpsc::channel<int>(1);
  EXPECT_EQ(tx2.try_send(1), TrySend::Ok);
  // A sender waiting for room is released with failure when the receiver goes away.
  boost::asio::io_context sender_ctx;
  std::optional<bool> outcome;
  boost::asio::co_spawn(sender_ctx, tx2.send(2), [&](std::exception_ptr, bool ok) { outcome = ok; });
  sender_ctx.poll();
  ASSERT_FALSE(outcome.has_value()) << "the send did not wait for room";
  { auto gone = std::move(rx2); }
  run_until(sender_ctx, [&] { return outcome.has_value(); });
  EXPECT_FALSE(*outcome);
}

TEST_F(ChannelTest, AbandonedWaitLosesNoItem) {
  auto [tx, rx] = mpsc::unbounded_channel<int>();
  auto first = block_on_within(rt, rx.recv_for(10ms));
  ASSERT_FALSE(first.has_value());
  EXPECT_EQ(first.error(), RecvError::Timeout);

  // An item sent right as many short waits give up is still received exactly once.
  std::thread producer([tx = std::move(tx)]() mutable {
    for (int i = 0; i < 200; ++i) {
      tx.try_send(i);
      if (i % 10 == 0) std::this_thread::sleep_for(1ms);
    }
  });
  std::vector<int> got = block_on_within(rt, [](mpsc::Receiver<int>& rx) -> awaitable<std::vector<int>> {
    std::vector<int> items;
    for (;;) {
      auto r = co_await rx.recv_for(200us);
      if (r) {
        items.push_back(*r);
      } else if (r.error() == RecvError::Closed) {
        break;
      }
    }
    co_return items;
  }(rx));
  producer.join();
  ASSERT_EQ(got.size(), 200u);
  for (int i = 0; i < 200; ++i) EXPECT_EQ(got[i], i);
}

TEST_F(ChannelTest, CancelledReceiveThroughTimeoutOperatorLosesNothing) {
  auto [tx, rx] = mpsc::unbounded_channel<int>();
  auto r = block_on_within(rt, quorix_core::runtime::with_timeout(rx.recv(), 5ms));
  EXPECT_FALSE(r.has_value());
  tx.try_send(7);
  EXPECT_EQ(rx.try_recv(), 7);
}

TEST_F(ChannelTest, WatchKeepsOnlyTheLatestValueAndReportsSenderGone) {
  auto [tx, rx] = watch::channel<int>(0);
  tx.send(1);
  tx.send(2);
  tx.send(3);
  EXPECT_TRUE(rx.has_changed());
  EXPECT_TRUE(block_on_within(rt, rx.changed()));
  EXPECT_EQ(rx.borrow(), 3);
  EXPECT_FALSE(rx.has_changed());

  auto late = tx.subscribe();
  EXPECT_EQ(late.borrow(), 3);
  EXPECT_FALSE(late.has_changed());

  std::thread later([tx = std::move(tx)]() mutable {
    std::this_thread::sleep_for(5ms);
    tx.send(4);
  });
  EXPECT_TRUE(block_on_within(rt, rx.changed()));
  EXPECT_EQ(rx.borrow_and_update(), 4);
  later.join();  // the sender is gone now
  EXPECT_FALSE(block_on_within(rt, rx.changed()));
  EXPECT_TRUE(late.blocking_changed());  // 4 was still unseen there
  EXPECT_FALSE(late.blocking_changed());
}

TEST_F(ChannelTest, BroadcastReportsLagToSlowSubscriber) {
  auto [tx, fast] = broadcast::channel<int>(3);
  auto slow = tx.subscribe();
  for (int i = 1; i <= 5; ++i) {
    EXPECT_EQ(tx.send(i), 2u);
    EXPECT_EQ(fast.blocking_recv(), i);
  }
  auto lag = slow.blocking_recv();
  ASSERT_FALSE(lag.has_value());
  EXPECT_EQ(lag.error(), (broadcast::RecvError{broadcast::RecvError::Kind::Lagged, 2}));
  EXPECT_EQ(slow.blocking_recv(), 3);
  EXPECT_EQ(block_on_within(rt, slow.recv()), 4);
  EXPECT_EQ(slow.blocking_recv(), 5);
  { auto gone = std::move(tx); }
  EXPECT_EQ(slow.blocking_recv().error().kind, broadcast::RecvError::Kind::Closed);
}

TEST_F(ChannelTest, OneshotDeliversOnceOrReportsDroppedSender) {
  auto [tx, rx] = oneshot::channel<std::string>();
  std::thread t([tx = std::move(tx)]() mutable { EXPECT_TRUE(tx.send("done")); });
  EXPECT_EQ(block_on_within(rt, rx.recv()), "done");
  t.join();

  auto [tx2, rx2] = oneshot::channel<int>();
  { auto gone = std::move(tx2); }
  EXPECT_EQ(rx2.blocking_recv_for(kWaitLimit),
            std::optional<std::optional<int>>(std::in_place, std::nullopt));

  auto [tx3, rx3] = oneshot::channel<int>();
  auto timed = rx3.blocking_recv_for(5ms);
  EXPECT_FALSE(timed.has_value());
  { auto gone = std::move(rx3); }
  EXPECT_FALSE(tx3.send(1));
}

TEST_F(ChannelTest, CancellationTokenWakesWaiters) {
  quorix_core::runtime::CancellationToken token;
  EXPECT_FALSE(token.wait_for(1ms));
  std::thread canceller([token] {
    std::this_thread::sleep_for(5ms);
    token.cancel();
  });
  block_on_within(rt, token.cancelled());
  EXPECT_TRUE(token.is_cancelled());
  EXPECT_TRUE(token.wait_for(0ms));
  canceller.join();
}

}  // namespace

namespace {

// A receive that loses a select must leave its item queued, even when the item's wake-up was
// already on its way when the select was decided.
boost::asio::awaitable<int> select_many(mpsc::Receiver<int>& rx, int rounds) {
  using namespace boost::asio::experimental::awaitable_operators;
  int received = 0;
  for (int i = 0; i < rounds; ++i) {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, std::chrono::microseconds(50));
    auto recv = rx.recv();
    auto tick = timer.async_wait(boost::asio::use_awaitable);
    auto r = co_await (std::move(recv) || std::move(tick));
    if (r.index() == 0 && std::get<0>(r)) ++received;
  }
  co_return received;
}

TEST_F(ChannelTest, ReceiveThatLosesASelectKeepsItsItem) {
  // Items arrive while selects are being decided; every one must be received exactly once.
  auto [tx, rx] = mpsc::unbounded_channel<int>();
  std::thread producer([tx = std::move(tx)]() mutable {
    for (int i = 0; i < 2000; ++i) {
      tx.try_send(i);
      std::this_thread::sleep_for(std::chrono::microseconds(20));
    }
  });
  int received = block_on_within(rt, select_many(rx, 3000));
  producer.join();
  while (rx.try_recv()) ++received;
  EXPECT_EQ(received, 2000);
}

// One task serving two queues the way the assistant's session loop does: each queue forwards
// its wake-ups to one notifier, the task waits on that alone and takes items without waiting,
// the queue looked at first alternating. Items sent from two threads while the task is between
// its look and its wait must each wake it (or the test hangs) and arrive exactly once, in order.
awaitable<std::pair<std::vector<int>, std::vector<int>>> serve_two(mpsc::Receiver<int>& a,
                                                                   mpsc::Receiver<int>& b) {
  auto wake = quorix_core::runtime::Notifier::create();
  auto link_a = a.forward_readable(wake);
  auto link_b = b.forward_readable(wake);
  std::pair<std::vector<int>, std::vector<int>> got;
  bool a_first = true;
  for (;;) {
    const auto seen = wake->version();
    std::optional<int> item;
    bool from_a = false;
    if (a_first) {
      if ((item = a.try_recv()))
        from_a = true;
      else
        item = b.try_recv();
    } else {
      if (!(item = b.try_recv()) && (item = a.try_recv())) from_a = true;
    }
    if (item) {
      (from_a ? got.first : got.second).push_back(*item);
      a_first = !a_first;
      continue;
    }
    if (a.is_closed() && b.is_closed()) break;
    co_await wake->async_wait(seen, boost::asio::use_awaitable);
  }
  co_return got;
}

TEST_F(ChannelTest, ForwardedWakeUpsServeSeveralQueuesWithoutLosingItems) {
  auto [tx_a, rx_a] = mpsc::channel<int>(4);
  auto [tx_b, rx_b] = mpsc::unbounded_channel<int>();
  std::thread producer_a([tx = std::move(tx_a)]() mutable {
    for (int i = 0; i < 3000; ++i) tx.blocking_send(i);  // bounded: also waits on the task
  });
  std::thread producer_b([tx = std::move(tx_b)]() mutable {
    for (int i = 0; i < 3000; ++i) {
      tx.try_send(-i);
      if (i % 100 == 0) std::this_thread::yield();
    }
  });
  auto got = block_on_within(rt, serve_two(rx_a, rx_b));
  producer_a.join();
  producer_b.join();
  ASSERT_EQ(got.first.size(), 3000u);
  ASSERT_EQ(got.second.size(), 3000u);
  for (int i = 0; i < 3000; ++i) {
    ASSERT_EQ(got.first[i], i);
    ASSERT_EQ(got.second[i], -i);
  }
}

TEST_F(ChannelTest, NotifierLinkForwardsUntilDropped) {
  auto source = quorix_core::runtime::Notifier::create();
  auto target = quorix_core::runtime::Notifier::create();
  auto other = quorix_core::runtime::Notifier::create();
  auto link = source->forward_to(target);
  auto second = source->forward_to(other);
  EXPECT_TRUE(link.active());

  auto seen = target->version();
  auto seen_other = other->version();
  source->notify_all();
  EXPECT_TRUE(target->wait_until(seen, std::chrono::steady_clock::now()));
  EXPECT_TRUE(other->wait_until(seen_other, std::chrono::steady_clock::now()));

  // A moved link forwards on; the emptied one drops nothing.
  auto moved = std::move(link);
  EXPECT_FALSE(link.active());
  link.reset();
  seen = target->version();
  source->notify_all();
  EXPECT_NE(target->version(), seen);

  moved.reset();
  EXPECT_FALSE(moved.active());
  seen = target->version();
  seen_other = other->version();
  source->notify_all();
  EXPECT_EQ(target->version(), seen) << "a dropped link still forwards";
  EXPECT_NE(other->version(), seen_other) << "dropping one link dropped another";

  // A link may outlive the notifier it came from.
  source.reset();
  second.reset();
  EXPECT_FALSE(second.active());
}

}  // namespace
