#pragma once
// Collects the process logger's lines for the life of the object (then restores the plain
// logger), so a test can check what was logged and wait for a line to appear. The lines live
// in a shared store: a thread that took the sink just before the capture ended still writes
// into live memory.
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/runtime/logging.hpp"

namespace quorix_test {

class LogCapture {
 public:
  explicit LogCapture(const char* filter = "info") : store_(std::make_shared<Store>()) {
    quorix_core::runtime::log::init(
        [store = store_](std::string_view line) {
          {
            std::lock_guard lock(store->mutex);
            store->lines.emplace_back(line);
          }
          store->changed.notify_all();
        },
        filter);
  }
  ~LogCapture() { quorix_core::runtime::log::init({}, "info", stderr); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<std::string> lines() const {
    std::lock_guard lock(store_->mutex);
    return store_->lines;
  }
  // The lines containing `text`.
  std::vector<std::string> matching(std::string_view text) const {
    std::vector<std::string> out;
    for (auto& line : lines())
      if (line.find(text) != std::string::npos) out.push_back(line);
    return out;
  }
  void clear() {
    std::lock_guard lock(store_->mutex);
    store_->lines.clear();
  }
  // True once a line containing `text` was logged; false when `limit` passed first.
  bool wait_for(std::string_view text, std::chrono::steady_clock::duration limit = std::chrono::seconds(30)) {
    return wait_for_count(text, 1, limit);
  }
  // True once `count` lines containing `text` were logged; false when `limit` passed first.
  bool wait_for_count(std::string_view text, std::size_t count,
                      std::chrono::steady_clock::duration limit = std::chrono::seconds(30)) {
    std::unique_lock lock(store_->mutex);
    return store_->changed.wait_for(lock, limit, [&] {
      std::size_t seen = 0;
      for (const auto& line : store_->lines)
        if (line.find(text) != std::string::npos && ++seen >= count) return true;
      return false;
    });
  }

 private:
  struct Store {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> lines;
  };
  std::shared_ptr<Store> store_;
};

}  // namespace quorix_test
