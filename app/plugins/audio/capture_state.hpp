#pragma once
// The processing chain of every microphone stream, run inside the sound server's capture
// callback: first-channel mono, resampling to 16 kHz, 10 ms frames through the audio processor,
// the audio level every 1120 samples and 640-byte chunks handed on without ever waiting.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/platform/sound.hpp"
#include "app/plugins/audio/audio_processor.hpp"
#include "app/plugins/audio/audio_types.hpp"
#include "app/plugins/audio/far_end_ring.hpp"
#include "app/plugins/audio/sinc_resampler.hpp"

namespace quorix_app::plugins::audio {

// Samples summed into one published level: 7 frames, 1120 samples, 70 ms.
inline constexpr std::uint64_t kLevelSamples = 1024;  // published once the count exceeds this
inline constexpr int kMicStreamDelayMs = 110;

class CaptureState {
 public:
  // `log_tag` prefixes the warning lines ("[voice-capture]", "[companion-aec]").
  CaptureState(std::unique_ptr<AudioProcessor> processor, std::optional<RefConsumer> reference,
               bool echo_cancelling, LevelSender level, int stream_delay_ms = kMicStreamDelayMs,
               std::string_view log_tag = "[voice-capture]");

  // Appends mono 16 kHz samples and processes every complete 10 ms frame; finished chunks go to
  // `chunks` when given (dropped when its queue is full or closed), else nowhere.
  void process(std::span<const float> samples, ChunkSender* chunks);

  bool output_muted() const { return output_muted_; }
  std::size_t pending() const { return pending_.size(); }

 private:
  void process_frame(std::span<float> frame, ChunkSender* chunks);
  void update_muted_hint();

  std::vector<float> pending_;
  std::vector<std::int16_t> chunk_;
  std::unique_ptr<AudioProcessor> processor_;
  LevelSender level_;
  std::optional<RefConsumer> reference_;
  double level_sum_ = 0.0;
  std::uint64_t level_count_ = 0;
  bool echo_cancelling_;
  bool output_muted_ = false;
  int stream_delay_ms_;
  std::string log_tag_;
};

// Fills a render frame from the far-end ring: as many samples as it holds up to the frame's
// length (each × 2^-15), silence after them; without a ring the frame is silent.
void fill_render_frame(std::optional<RefConsumer>& reference, std::span<float> frame);

// The first channel of each interleaved frame as floats in [-1, 1].
std::vector<float> device_buffer_to_mono(const platform::AudioBlock& block);

// No resampler when the device already runs at 16 kHz.
std::expected<std::optional<SincResampler>, std::string> make_capture_resampler(std::uint32_t device_rate);

// Device-rate mono samples into the chain; with a resampler they go through in whole blocks of
// 1024, the remainder waiting in `accumulator`.
void feed_capture(std::span<const float> samples, std::optional<SincResampler>& resampler,
                  std::vector<float>& accumulator, CaptureState& state, ChunkSender* chunks);

}  // namespace quorix_app::plugins::audio
