#pragma once
// Echo cancelling, noise suppression and the high-pass filter for 10 ms frames of 16 kHz mono
// audio. The capture paths see only this interface; the library behind it is chosen here.
#include <expected>
#include <memory>
#include <span>
#include <string>

namespace quorix_app::plugins::audio {

class AudioProcessor {
 public:
  virtual ~AudioProcessor() = default;
  // A frame of what the loudspeaker plays (the far end), 160 samples.
  virtual std::expected<void, std::string> process_render_frame(std::span<const float> frame) = 0;
  // A frame of the microphone, 160 samples, rewritten in place.
  virtual std::expected<void, std::string> process_capture_frame(std::span<float> frame) = 0;
  virtual void set_stream_delay_ms(int delay_ms) = 0;
  virtual void set_output_will_be_muted(bool muted) = 0;
  virtual bool echo_cancelling() const = 0;
};

// The processor of a capture: with echo cancelling for the assistant's captures, without for
// dictation. High-pass filter and low noise suppression in both.
std::expected<std::unique_ptr<AudioProcessor>, std::string> make_audio_processor(bool echo_cancelling);

}  // namespace quorix_app::plugins::audio
