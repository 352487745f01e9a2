#pragma once
// Recording stand-ins for the desktop opener and the file picker: they note every call and
// answer as told, so commands can be checked without a file manager or a person.
#include <mutex>
#include <string>
#include <vector>

#include "app/platform/desktop_files.hpp"

namespace quorix_test {

class RecordingOpener final : public quorix_app::platform::DesktopOpener {
 public:
  std::expected<void, std::string> open_and_wait(const std::filesystem::path& path) override {
    std::lock_guard lock(mutex_);
    opened_.push_back(path);
    if (!fail_with_.empty()) return std::unexpected(fail_with_);
    return {};
  }
  std::expected<void, std::string> reveal(const std::filesystem::path& path) override {
    std::lock_guard lock(mutex_);
    revealed_.push_back(path);
    if (!fail_with_.empty()) return std::unexpected(fail_with_);
    return {};
  }
  void fail_with(std::string text) {
    std::lock_guard lock(mutex_);
    fail_with_ = std::move(text);
  }
  std::vector<std::filesystem::path> opened() {
    std::lock_guard lock(mutex_);
    return opened_;
  }
  std::vector<std::filesystem::path> revealed() {
    std::lock_guard lock(mutex_);
    return revealed_;
  }

 private:
  std::mutex mutex_;
  std::string fail_with_;
  std::vector<std::filesystem::path> opened_;
  std::vector<std::filesystem::path> revealed_;
};

class RecordingFileDialog final : public quorix_app::platform::FileDialog {
 public:
  explicit RecordingFileDialog(std::vector<std::string> answer) : answer_(std::move(answer)) {}
  std::vector<std::string> pick_files(const quorix_app::platform::PickFilesRequest& request) override {
    std::lock_guard lock(mutex_);
    requests_.push_back(request);
    return answer_;
  }
  std::vector<quorix_app::platform::PickFilesRequest> requests() {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> answer_;
  std::vector<quorix_app::platform::PickFilesRequest> requests_;
};

}  // namespace quorix_test
