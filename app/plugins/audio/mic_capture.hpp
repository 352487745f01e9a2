#pragma once
// The two microphone captures. The warm capture is one process-wide stream without echo
// cancelling that a dictation starts and that then stays open for the next ones, so they get
// audio at once, until it went kWarmIdleLimit without a dictation; a dictation attaches its
// chunk queue and detaches it at its end. The voice capture (MicCapture) is an echo-cancelling
// stream for one assistant session. Neither ever opens an output's monitor: without a
// microphone a start fails with kNoMicrophone.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "app/plugins/audio/audio_types.hpp"
#include "app/plugins/audio/far_end_ring.hpp"
#include "app/plugins/audio/source.hpp"
#include "app/plugins/audio/stream_thread.hpp"

namespace quorix_app::plugins::audio {

inline constexpr std::string_view kNoMicrophone = "No microphone found";
// How long the warm capture stays open after the last dictation let go of it.
inline constexpr std::chrono::milliseconds kWarmIdleLimit = std::chrono::seconds(60);

class MicCapture final : public AudioSource {
 public:
  // Opens the device (the default one when `device` is absent or names no microphone) and
  // returns once it runs, or with the error text; "capture init timeout" after 5 s of silence.
  static std::expected<std::pair<std::unique_ptr<MicCapture>, LevelReceiver>, std::string> start(
      ChunkSender chunks, std::optional<RefConsumer> reference, std::optional<std::string> device);
  ~MicCapture() override;

 private:
  explicit MicCapture(StreamThread thread) : thread_(std::move(thread)) {}
  StreamThread thread_;
};

// Makes sure the warm capture runs for `device`, reusing a running one of the same device
// unless its stream failed since. Nothing attached, it closes after the idle limit.
std::expected<void, std::string> warm_ensure_started(const std::optional<std::string>& device);

// One dictation's hold on the warm capture's output. The level receiver is the dictation's
// own: it reports closed once the dictation detaches.
struct WarmAttachment {
  LevelReceiver level;
  std::uint64_t token = 0;
};
// Routes the warm capture's chunks and level to this attachment from now on (an earlier one's
// queue and level close); "warm capture not started" without one.
std::expected<WarmAttachment, std::string> warm_attach(ChunkSender chunks);
// warm_ensure_started and warm_attach as one step, so the idle closing cannot fall between.
std::expected<WarmAttachment, std::string> warm_start_attached(const std::optional<std::string>& device,
                                                               ChunkSender chunks);
// Stops the chunks and closes the level of the attachment `token`; a later attachment is left
// alone. The idle period starts.
void warm_detach(std::uint64_t token);
bool warm_running();
// The idle period before the warm capture closes (kWarmIdleLimit unless a test shortens it);
// it applies from the next detach.
void set_warm_idle_limit(std::chrono::milliseconds limit);
// Stops the warm capture, if any (the process end and tests).
void warm_shutdown();

// The dictation's audio source: dropping it detaches its own attachment.
class WarmAttachGuard final : public AudioSource {
 public:
  explicit WarmAttachGuard(std::uint64_t token) : token_(token) {}
  ~WarmAttachGuard() override { warm_detach(token_); }

 private:
  std::uint64_t token_;
};

}  // namespace quorix_app::plugins::audio
