#include "core/runtime/foreign_completion.hpp"

#include <thread>

namespace quorix_core::runtime {

std::atomic<int>& ForeignCompletion::in_flight() {
  static std::atomic<int> count{0};
  return count;
}

void ForeignCompletion::wait_idle() {
  while (in_flight().load(std::memory_order_acquire) > 0) std::this_thread::yield();
}

}  // namespace quorix_core::runtime
