#include "core/runtime/notifier.hpp"

#include <algorithm>

#include <boost/asio/error.hpp>

namespace quorix_core::runtime {

namespace asio = boost::asio;

std::uint64_t Notifier::version() const {
  std::lock_guard lock(mutex_);
  return version_;
}

void Notifier::notify_all() {
  std::list<std::unique_ptr<Waiter>> woken;
  // Almost always one target at most: kept on the stack, notified outside the lock.
  std::shared_ptr<Notifier> first_target;
  std::vector<std::shared_ptr<Notifier>> more_targets;
  {
    std::lock_guard lock(mutex_);
    ++version_;
    woken.swap(waiters_);
    for (const auto& [id, target] : forwards_) {
      if (!first_target)
        first_target = target;
      else
        more_targets.push_back(target);
    }
  }
  cv_.notify_all();
  for (auto& w : woken) w->complete({});
  if (first_target) first_target->notify_all();
  for (auto& t : more_targets) t->notify_all();
}

NotifierLink Notifier::forward_to(std::shared_ptr<Notifier> target) {
  std::lock_guard lock(mutex_);
  const std::uint64_t id = ++next_id_;
  forwards_.emplace_back(id, std::move(target));
  return NotifierLink(weak_from_this(), id);
}

void Notifier::drop_forward(std::uint64_t id) {
  std::shared_ptr<Notifier> target;  // released outside the lock
  std::lock_guard lock(mutex_);
  auto it = std::find_if(forwards_.begin(), forwards_.end(), [id](const auto& f) { return f.first == id; });
  if (it == forwards_.end()) return;
  target = std::move(it->second);
  forwards_.erase(it);
}

void NotifierLink::reset() {
  if (id_ == 0) return;
  if (auto source = source_.lock()) source->drop_forward(id_);
  source_.reset();
  id_ = 0;
}

void Notifier::start_wait(std::uint64_t seen, std::unique_ptr<Waiter> waiter, asio::cancellation_slot slot) {
  std::unique_lock lock(mutex_);
  if (version_ != seen) {
    lock.unlock();
    waiter->complete({});
    return;
  }
  waiter->id = ++next_id_;
  if (slot.is_connected()) {
    // The slot may fire after this notifier is gone; hold it weakly.
    slot.assign([weak = weak_from_this(), id = waiter->id](asio::cancellation_type) {
      if (auto self = weak.lock()) self->cancel_waiter(id);
    });
  }
  waiters_.push_back(std::move(waiter));
}

void Notifier::cancel_waiter(std::uint64_t id) {
  std::unique_ptr<Waiter> waiter;
  {
    std::lock_guard lock(mutex_);
    auto it = std::find_if(waiters_.begin(), waiters_.end(), [id](const auto& w) { return w->id == id; });
    if (it == waiters_.end()) return;  // already woken
    waiter = std::move(*it);
    waiters_.erase(it);
  }
  waiter->complete(asio::error::operation_aborted);
}

bool Notifier::wait_until(std::uint64_t seen, std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mutex_);
  return cv_.wait_until(lock, deadline, [&] { return version_ != seen; });
}

void Notifier::wait(std::uint64_t seen) {
  std::unique_lock lock(mutex_);
  cv_.wait(lock, [&] { return version_ != seen; });
}

}  // namespace quorix_core::runtime
