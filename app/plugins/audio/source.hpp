#pragma once
// A session's microphone audio: a handle whose drop ends the session's capture, and its level.
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "app/plugins/audio/audio_types.hpp"
#include "app/plugins/audio/far_end_ring.hpp"

namespace quorix_app::plugins::audio {

class AudioSource {
 public:
  virtual ~AudioSource() = default;
};

enum class CaptureMode { Dictation, Assistant };

struct AudioSourceRequest {
  CaptureMode mode = CaptureMode::Dictation;
  std::optional<RefConsumer> ref_consumer;  // required for Assistant
  std::optional<std::string> device;        // none: the default input device
};

// Dictation: the warm capture with `chunks` attached. Assistant: an echo-cancelling capture of
// its own. `chunks` is consumed either way (dropped on an error).
std::expected<std::pair<std::unique_ptr<AudioSource>, LevelReceiver>, std::string> start_audio_source(
    AudioSourceRequest request, ChunkSender chunks);

}  // namespace quorix_app::plugins::audio
