#include "app/bridge/io_thread.hpp"

#include <boost/asio/dispatch.hpp>

#include "core/runtime/serve_loop.hpp"

namespace quorix_app::bridge {

IoThread::IoThread(std::string label) : label_(std::move(label)), work_(boost::asio::make_work_guard(io_)) {}

std::shared_ptr<IoThread> IoThread::start(std::string label) {
  std::shared_ptr<IoThread> self(new IoThread(std::move(label)));
  // The loop cannot end before finish(), so `thread_` is set before anything reads it.
  self->thread_ = std::thread([self] { self->serve(); });
  return self;
}

void IoThread::serve() {
  quorix_core::runtime::serve_until_done(io_, label_);
  std::lock_guard lock(mutex_);
  ended_ = true;
  ended_changed_.notify_all();
}

IoThread::~IoThread() {
  if (!thread_.joinable()) return;
  // Only the thread's own closure holds the last reference when this runs on the thread.
  if (thread_.get_id() == std::this_thread::get_id())
    thread_.detach();
  else
    thread_.join();
}

void IoThread::finish() {
  // The guard is only touched from the thread itself.
  boost::asio::dispatch(io_, [this] { work_.reset(); });
}

bool IoThread::wait_ended(std::chrono::milliseconds limit) {
  if (running_in_this_thread()) return false;
  std::unique_lock lock(mutex_);
  return ended_changed_.wait_for(lock, limit, [this] { return ended_; });
}

}  // namespace quorix_app::bridge
