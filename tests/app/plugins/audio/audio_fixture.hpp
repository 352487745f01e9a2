#pragma once
// The audio features against a private sound server: the rig's pipe microphone and null
// speaker, the log lines they write, and queues read with a time limit.
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/plugins/audio/audio_types.hpp"
#include "app/plugins/audio/mic_capture.hpp"
#include "app/plugins/audio/sound_access.hpp"
#include "core/runtime/logging.hpp"
#include "tests/support/desktop_rig.hpp"

namespace quorix_test {

// Every log line written while it lives.
class LogLines {
 public:
  LogLines() {
    quorix_core::runtime::log::init(
        [this](std::string_view line) {
          std::lock_guard lock(mutex_);
          lines_.emplace_back(line);
          changed_.notify_all();
        },
        "info");
  }
  ~LogLines() { quorix_core::runtime::log::init({}, "info"); }
  std::size_t count(std::string_view text) {
    std::lock_guard lock(mutex_);
    std::size_t n = 0;
    for (const auto& l : lines_) n += l.find(text) != std::string::npos;
    return n;
  }
  bool wait_for(std::string_view text, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    return wait_count(text, 1, limit);
  }
  // True once `n` lines hold `text`.
  bool wait_count(std::string_view text, std::size_t n,
                  std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] {
      std::size_t seen = 0;
      for (const auto& l : lines_) seen += l.find(text) != std::string::npos;
      return seen >= n;
    });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> lines_;
};

// Signed 16-bit little-endian samples of a chunk.
inline std::vector<std::int16_t> chunk_samples(const std::vector<std::uint8_t>& chunk) {
  std::vector<std::int16_t> out(chunk.size() / 2);
  std::memcpy(out.data(), chunk.data(), out.size() * 2);
  return out;
}

inline double peak(const std::vector<std::int16_t>& samples) {
  double p = 0;
  for (auto s : samples) p = std::max(p, std::abs(double(s)));
  return p;
}

// Speech-like bytes: a tone of `ms` milliseconds at 16 kHz, s16le.
inline std::string tone_bytes(double freq, int ms, double amplitude = 0.5) {
  std::string out;
  for (int i = 0; i < 16 * ms; ++i) {
    auto s = static_cast<std::int16_t>(amplitude * 32767 * std::sin(2 * M_PI * freq * i / 16000.0));
    out.append(reinterpret_cast<const char*>(&s), 2);
  }
  return out;
}

// The audio features use `server` while it lives; afterwards no warm capture is left running.
class AudioServerScope {
 public:
  explicit AudioServerScope(std::shared_ptr<quorix_app::platform::SoundServer> server =
                                quorix_app::platform::default_sound_server()) {
    quorix_app::plugins::audio::set_sound_server(std::move(server));
  }
  ~AudioServerScope() {
    quorix_app::plugins::audio::warm_shutdown();
    quorix_app::plugins::audio::set_sound_server(nullptr);
  }
  AudioServerScope(const AudioServerScope&) = delete;
  AudioServerScope& operator=(const AudioServerScope&) = delete;
};

// True when `rx` reports its queue closed within `limit` (chunks still in it are skipped).
template <class T>
bool closes_within(quorix_core::runtime::mpsc::Receiver<T>& rx, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) return false;
    auto item = rx.blocking_recv_for(left);
    if (!item) return item.error() == quorix_core::runtime::RecvError::Closed;
  }
}

// Waits until the newest level satisfies `accept`; returns the last level seen either way.
template <class Accept>
float wait_level(quorix_app::plugins::audio::LevelReceiver& level, Accept accept,
                 std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  float seen = level.borrow();
  while (!accept(seen) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    seen = level.borrow();
  }
  return seen;
}

// One rig per test suite; every test starts with a fresh connection and no warm capture.
class AudioRigTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { rig_ = std::make_unique<DesktopRig>(DesktopRig::Options::sound_only()); }
  static void TearDownTestSuite() { rig_.reset(); }
  void SetUp() override { scope_.emplace(); }
  void TearDown() override { scope_.reset(); }
  static inline std::unique_ptr<DesktopRig> rig_;
  std::optional<AudioServerScope> scope_;
};

}  // namespace quorix_test
