#include "app/framework/deferred.hpp"

#include <cstdint>
#include <memory>
#include <mutex>

#include "core/runtime/logging.hpp"
#include "core/runtime/runtime.hpp"
#include "core/runtime/timer.hpp"

namespace quorix_app::deferred {
namespace {

// Work runs under this lock, so cancel_all() also waits for work in progress.
std::mutex run_mutex;
std::uint64_t generation = 0;

boost::asio::awaitable<void> later(std::chrono::milliseconds delay, std::uint64_t scheduled_in,
                                   std::shared_ptr<std::function<void()>> work) {
  co_await quorix_core::runtime::sleep_for(delay);
  std::lock_guard lock(run_mutex);
  if (scheduled_in != generation) co_return;
  try {
    (*work)();
  } catch (const std::exception& e) {
    quorix_core::runtime::log::warn("quorix_app", "deferred work failed: {}", e.what());
  }
}

}  // namespace

void run_after(std::chrono::milliseconds delay, std::function<void()> work) {
  std::uint64_t current = 0;
  {
    std::lock_guard lock(run_mutex);
    current = generation;
  }
  auto task = later(delay, current, std::make_shared<std::function<void()>>(std::move(work)));
  quorix_core::runtime::app_runtime().spawn(std::move(task), "deferred");
}

void cancel_all() {
  std::lock_guard lock(run_mutex);
  ++generation;
}

}  // namespace quorix_app::deferred
