#pragma once
// The two microphone captures. The warm capture is one process-wide stream without echo
// cancelling that the first dictation starts and that then stays open, so later dictations get
// audio at once; a dictation attaches its chunk queue and detaches it at its end. The voice
// capture (MicCapture) is an echo-cancelling stream for one assistant session.
#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "app/plugins/audio/audio_types.hpp"
#include "app/plugins/audio/far_end_ring.hpp"
#include "app/plugins/audio/source.hpp"
#include "app/plugins/audio/stream_thread.hpp"

namespace quorix_app::plugins::audio {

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
// unless its stream failed since.
std::expected<void, std::string> warm_ensure_started(const std::optional<std::string>& device);

// One dictation's hold on the warm capture's output.
struct WarmAttachment {
  LevelReceiver level;
  std::uint64_t token = 0;
};
// Routes the warm capture's chunks to `chunks` from now on; "warm capture not started" without one.
std::expected<WarmAttachment, std::string> warm_attach(ChunkSender chunks);
// Stops the chunks of the attachment `token`; a later attachment is left alone.
void warm_detach(std::uint64_t token);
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
