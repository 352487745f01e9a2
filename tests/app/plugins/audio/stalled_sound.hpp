#pragma once
// A sound server that stops answering: every call that would ask the server for a device's
// format or open a stream waits until the test lets go, as a hung server would. Everything else
// goes to the real server underneath. The sound-server layer bounds each of its own requests
// at 3 s, so a server that is merely slow can never outlast the 5 s start limit by itself.
#include <condition_variable>
#include <memory>
#include <mutex>

#include "app/platform/sound.hpp"

namespace quorix_test {

class StalledSound final : public quorix_app::platform::SoundServer {
 public:
  explicit StalledSound(std::shared_ptr<quorix_app::platform::SoundServer> real) : real_(std::move(real)) {}
  // Lets the stalled calls go on (to the real server) and every later call through at once.
  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    cv_.notify_all();
  }
  ~StalledSound() override { release(); }

  std::expected<std::vector<quorix_app::platform::AudioDevice>, std::string> input_devices() override {
    return real_->input_devices();
  }
  std::expected<quorix_app::platform::AudioFormat, std::string> input_format(
      const std::optional<std::string>& device) override {
    stall();
    return real_->input_format(device);
  }
  std::expected<quorix_app::platform::AudioFormat, std::string> output_format() override {
    stall();
    return real_->output_format();
  }
  std::expected<std::unique_ptr<quorix_app::platform::AudioStream>, std::string> open_capture(
      const quorix_app::platform::StreamRequest& request, quorix_app::platform::CaptureCallback on_data,
      quorix_app::platform::StreamErrorCallback on_error) override {
    return real_->open_capture(request, std::move(on_data), std::move(on_error));
  }
  std::expected<std::unique_ptr<quorix_app::platform::AudioStream>, std::string> open_playback(
      const quorix_app::platform::StreamRequest& request, quorix_app::platform::PlaybackCallback fill,
      quorix_app::platform::StreamErrorCallback on_error) override {
    return real_->open_playback(request, std::move(fill), std::move(on_error));
  }
  std::expected<bool, std::string> output_muted() override { return real_->output_muted(); }
  std::expected<void, std::string> set_output_muted(bool muted) override {
    return real_->set_output_muted(muted);
  }

 private:
  void stall() {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [&] { return released_; });
  }
  std::shared_ptr<quorix_app::platform::SoundServer> real_;
  std::mutex mutex_;
  std::condition_variable cv_;
  bool released_ = false;
};

}  // namespace quorix_test
