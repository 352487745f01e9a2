#pragma once
// Threads outside a runtime (blocking jobs, transfer threads) hand results to tasks by posting
// to the task's executor, and still hold a copy of that executor for a moment after the post.
// Each such hand-over is counted while it runs; a runtime being shut down waits for the count
// to drop, so it is never destroyed under a thread that is still letting go of its executor.
#include <atomic>

namespace quorix_core::runtime {

class ForeignCompletion {
 public:
  ForeignCompletion() { in_flight().fetch_add(1, std::memory_order_acq_rel); }
  ~ForeignCompletion() { in_flight().fetch_sub(1, std::memory_order_acq_rel); }
  ForeignCompletion(const ForeignCompletion&) = delete;
  ForeignCompletion& operator=(const ForeignCompletion&) = delete;

  // Returns once no hand-over is running.
  static void wait_idle();

 private:
  static std::atomic<int>& in_flight();
};

}  // namespace quorix_core::runtime
