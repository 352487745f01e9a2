// A runtime shut down from one of its own tasks: the calling thread cannot join itself, and the
// runtime must still be destroyable afterwards.
#include <chrono>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "core/runtime/runtime.hpp"

namespace {

using namespace std::chrono_literals;
namespace rt = quorix_core::runtime;
using boost::asio::awaitable;

awaitable<void> shut_down_from_inside(rt::Runtime& runtime, std::promise<std::thread::id>& returned) {
  runtime.shutdown();
  returned.set_value(std::this_thread::get_id());
  co_return;
}

TEST(RuntimeShutdown, FromItsOwnTaskReturnsAndTheRuntimeCanBeDestroyed) {
  for (unsigned threads : {1u, 4u}) {
    SCOPED_TRACE(threads);
    std::promise<std::thread::id> returned;
    auto done = returned.get_future();
    {
      rt::Runtime runtime("self-stop", threads);
      runtime.spawn(shut_down_from_inside(runtime, returned), "self-stop");
      ASSERT_EQ(done.wait_for(30s), std::future_status::ready);
      EXPECT_NE(done.get(), std::this_thread::get_id());
      // Once stopped it runs nothing more, and a second shutdown is harmless.
      std::promise<void> ran;
      auto ran_future = ran.get_future();
      boost::asio::post(runtime.context(), [&ran] { ran.set_value(); });
      runtime.shutdown();
      EXPECT_EQ(ran_future.wait_for(0s), std::future_status::timeout);
    }  // the destructor waits for the thread that stopped it to leave
  }
}

}  // namespace
