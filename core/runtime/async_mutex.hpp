#pragma once
// A mutex for tasks: waiting for it suspends the task instead of blocking its thread, so a
// lock held across awaits (a whole download, a process start) never starves the runtime.
#include <atomic>
#include <memory>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "core/runtime/wait.hpp"

namespace quorix_core::runtime {

class AsyncMutex {
 public:
  class Guard {
   public:
    Guard() = default;
    explicit Guard(AsyncMutex* owner) : owner_(owner) {}
    Guard(Guard&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)) {}
    Guard& operator=(Guard&& other) noexcept {
      if (this != &other) {
        unlock();
        owner_ = std::exchange(other.owner_, nullptr);
      }
      return *this;
    }
    ~Guard() { unlock(); }
    void unlock() {
      if (owner_) std::exchange(owner_, nullptr)->release();
    }
    bool owns_lock() const { return owner_ != nullptr; }

   private:
    AsyncMutex* owner_ = nullptr;
  };

  // Waits until the mutex is free and takes it.
  boost::asio::awaitable<Guard> lock() {
    for (;;) {
      const auto seen = notifier_->version();
      if (!locked_.exchange(true, std::memory_order_acq_rel)) co_return Guard(this);
      co_await wait_for_change(notifier_, seen);
    }
  }
  // Takes the mutex when it is free; an empty guard otherwise.
  Guard try_lock() {
    if (!locked_.exchange(true, std::memory_order_acq_rel)) return Guard(this);
    return Guard();
  }

 private:
  void release() {
    locked_.store(false, std::memory_order_release);
    notifier_->notify_all();
  }
  std::atomic<bool> locked_{false};
  std::shared_ptr<Notifier> notifier_ = Notifier::create();
};

}  // namespace quorix_core::runtime
