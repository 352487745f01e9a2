#include "app/bridge/io_thread.hpp"

#include <atomic>
#include <future>

#include <boost/asio/post.hpp>
#include <gtest/gtest.h>

#include "tests/support/bounded_wait.hpp"

namespace {

using namespace std::chrono_literals;
using quorix_app::bridge::IoThread;
namespace asio = boost::asio;

TEST(IoThread, EndsOnlyAfterWhatWasQueuedBeforeFinishHasRun) {
  auto thread = IoThread::start("test");
  std::promise<void> gate;
  auto opened = gate.get_future().share();
  std::atomic<int> ran{0};
  asio::post(thread->executor(), [opened] { opened.wait(); });
  for (int i = 0; i < 3; ++i) asio::post(thread->executor(), [&ran] { ++ran; });
  thread->finish();
  EXPECT_FALSE(thread->wait_ended(0ms));  // held by the first handler
  gate.set_value();
  ASSERT_TRUE(thread->wait_ended(quorix_test::kWaitLimit));
  EXPECT_EQ(ran.load(), 3);
}

TEST(IoThread, NeverWaitsForItselfAndMayDropItsLastOwner) {
  auto thread = IoThread::start("test");
  std::weak_ptr<IoThread> watched = thread;
  std::promise<bool> waited;
  auto result = waited.get_future();
  // The handler owns the thread's object alone once the test lets go of it.
  asio::post(thread->executor(), [owner = thread, &waited]() mutable {
    waited.set_value(owner->wait_ended(quorix_test::kWaitLimit));
    owner->finish();
    owner.reset();
  });
  thread.reset();
  EXPECT_FALSE(quorix_test::get_within(result));
  EXPECT_TRUE(quorix_test::poll_until([&] { return watched.expired(); }));
}

}  // namespace
