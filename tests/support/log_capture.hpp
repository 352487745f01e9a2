#pragma once
// Collects the process logger's lines for the life of the object (then restores the plain
// logger), so a test can check what was logged and wait for a line to appear.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/runtime/logging.hpp"

namespace quorix_test {

class LogCapture {
 public:
  explicit LogCapture(const char* filter = "info") {
    quorix_core::runtime::log::init(
        [this](std::string_view line) {
          {
            std::lock_guard lock(mutex_);
            lines_.emplace_back(line);
          }
          changed_.notify_all();
        },
        filter);
  }
  ~LogCapture() { quorix_core::runtime::log::init({}, "info", stderr); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<std::string> lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  // The lines containing `text`.
  std::vector<std::string> matching(std::string_view text) const {
    std::vector<std::string> out;
    for (auto& line : lines())
      if (line.find(text) != std::string::npos) out.push_back(line);
    return out;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    lines_.clear();
  }
  // True once a line containing `text` was logged; false when `limit` passed first.
  bool wait_for(std::string_view text, std::chrono::steady_clock::duration limit = std::chrono::seconds(30)) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] {
      for (const auto& line : lines_)
        if (line.find(text) != std::string::npos) return true;
      return false;
    });
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> lines_;
};

}  // namespace quorix_test
