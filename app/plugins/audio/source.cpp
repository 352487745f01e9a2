#include "app/plugins/audio/source.hpp"

#include "app/plugins/audio/mic_capture.hpp"

namespace quorix_app::plugins::audio {

std::expected<std::pair<std::unique_ptr<AudioSource>, LevelReceiver>, std::string> start_audio_source(
    AudioSourceRequest request, ChunkSender chunks) {
  if (request.mode == CaptureMode::Assistant) {
    if (!request.ref_consumer)
      return std::unexpected(std::string("Assistant mode requires ref_consumer (AEC3 reference)"));
    auto capture =
        MicCapture::start(std::move(chunks), std::move(request.ref_consumer), std::move(request.device));
    if (!capture) return std::unexpected(capture.error());
    return std::pair<std::unique_ptr<AudioSource>, LevelReceiver>(std::move(capture->first),
                                                                  std::move(capture->second));
  }
  auto attached = warm_start_attached(request.device, std::move(chunks));
  if (!attached) return std::unexpected(attached.error());
  return std::pair<std::unique_ptr<AudioSource>, LevelReceiver>(
      std::make_unique<WarmAttachGuard>(attached->token), std::move(attached->level));
}

}  // namespace quorix_app::plugins::audio
