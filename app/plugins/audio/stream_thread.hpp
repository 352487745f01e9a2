#pragma once
// The thread that owns one sound-server stream: it opens the stream, reports the outcome on a
// start handshake and then only waits for its stop. Captures and speech playback share it.
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "app/platform/sound.hpp"
#include "core/runtime/channel.hpp"

namespace quorix_app::plugins::audio {

struct StopMessage {};
using StopReceiver = quorix_core::runtime::mpsc::Receiver<StopMessage>;

inline constexpr auto kStartLimit = std::chrono::seconds(5);
inline constexpr auto kStopLimit = std::chrono::milliseconds(3000);
inline constexpr auto kStopPoll = std::chrono::milliseconds(10);

// Opens the stream; calls `ready` once it runs, then waits on `stop` and ends with success.
using StreamBody =
    std::function<std::expected<void, std::string>(StopReceiver& stop, const std::function<void()>& ready)>;

// The end of a stream body: a stream that failed to open becomes "<what> i16: <error>" (or f32);
// an open one is reported ready and held until the stop, then closed.
std::expected<void, std::string> hold_stream(
    std::expected<std::unique_ptr<platform::AudioStream>, std::string> stream, std::string_view what,
    platform::SampleFormat format, StopReceiver& stop, const std::function<void()>& ready);

class StreamThread {
 public:
  StreamThread(StreamThread&&) noexcept = default;
  StreamThread& operator=(StreamThread&&) noexcept = default;
  ~StreamThread();

  enum class Failure { Spawn, Body, Timeout };
  struct StartError {
    Failure kind;
    std::string text;  // the body's error, or the system's for a spawn failure
    // What the starter reports: "<spawn_prefix>: <system text>", the body's text, or
    // `timeout_text`.
    std::string describe(std::string_view spawn_prefix, std::string_view timeout_text) const {
      switch (kind) {
        case Failure::Spawn:
          return std::string(spawn_prefix) + ": " + text;
        case Failure::Body:
          return text;
        case Failure::Timeout:
          break;
      }
      return std::string(timeout_text);
    }
  };
  // Spawns `body` on a thread called `name` and waits up to kStartLimit for its handshake. A
  // body error is logged through `log_error` on the thread and returned after the thread ended;
  // on a time-out `running` is cleared and the thread detached (it ends once it reaches its wait,
  // since its stop sender is gone).
  static std::expected<StreamThread, StartError> start(const std::string& name, StreamBody body,
                                                       std::shared_ptr<std::atomic<bool>> running,
                                                       std::function<void(const std::string&)> log_error);

  // Clears the running flag, offers a stop and waits for the thread in 10 ms steps up to 3 s;
  // returns false when it had to detach the thread instead.
  bool stop();
  // The two halves of stop(), for owners with work to do in between.
  void request_stop();
  bool wait_stopped();

  std::shared_ptr<std::atomic<bool>> running() const { return running_; }

 private:
  StreamThread() = default;
  std::optional<quorix_core::runtime::mpsc::Sender<StopMessage>> stop_;
  std::shared_ptr<std::atomic<bool>> running_;
  std::shared_ptr<std::atomic<bool>> finished_;
  std::thread thread_;
};

}  // namespace quorix_app::plugins::audio
