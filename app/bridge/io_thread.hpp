#pragma once
// One page connection's own I/O thread: an io_context for one thread and the thread that runs
// it. A page's reads, its synchronous commands and its writes all run here, so an invoke is
// read, answered and written without handing anything to another thread, and the pool-wide
// wake-ups of a shared multi-thread context are gone. Other threads reach the page by posting
// to `executor()`.
//
// The thread keeps the object alive while it runs; it ends once finish() was called and the
// queued work is done. The last owner joins it, or lets it go when that owner is the thread.
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

namespace quorix_app::bridge {

class IoThread {
 public:
  using Executor = boost::asio::io_context::executor_type;

  // `label` names the thread's failures in the log.
  static std::shared_ptr<IoThread> start(std::string label);
  ~IoThread();
  IoThread(const IoThread&) = delete;
  IoThread& operator=(const IoThread&) = delete;

  Executor executor() { return io_.get_executor(); }
  boost::asio::io_context& context() { return io_; }
  bool running_in_this_thread() { return io_.get_executor().running_in_this_thread(); }

  // Lets the thread end once nothing is queued or in progress. Idempotent; from any thread.
  void finish();
  // Waits up to `limit` for the thread to leave its loop. False when it did not, and at once
  // when called from the thread itself.
  bool wait_ended(std::chrono::milliseconds limit);

 private:
  explicit IoThread(std::string label);
  void serve();

  const std::string label_;
  boost::asio::io_context io_{1};
  boost::asio::executor_work_guard<Executor> work_;
  std::mutex mutex_;
  std::condition_variable ended_changed_;
  bool ended_ = false;
  std::thread thread_;
};

}  // namespace quorix_app::bridge
