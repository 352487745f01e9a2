#pragma once
// A browser that records the pages it was asked to open, and can be told to fail.
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/platform/browser.hpp"

namespace quorix_test {

class RecordingBrowser final : public quorix_app::platform::BrowserOpener {
 public:
  std::expected<void, std::string> open_url(const std::string& url) override {
    std::lock_guard lock(mutex_);
    opened_.push_back(url);
    if (failure) return std::unexpected(*failure);
    return {};
  }
  std::vector<std::string> opened() const {
    std::lock_guard lock(mutex_);
    return opened_;
  }

  std::optional<std::string> failure;

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> opened_;
};

}  // namespace quorix_test
