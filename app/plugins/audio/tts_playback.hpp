#pragma once
// The assistant's spoken answers: 24 kHz mono 16-bit speech appended to a process-wide buffer
// and played through the default output, converted to the device's rate and format inside the
// output callback. The same callback feeds the far-end reference ring (a 16 kHz copy of what is
// played) and LAST_NONZERO_OUTPUT_NS, which the echo cancellers consult.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "app/plugins/audio/far_end_ring.hpp"
#include "app/plugins/audio/sinc_resampler.hpp"
#include "app/plugins/audio/stream_thread.hpp"

namespace quorix_app::plugins::audio {

inline constexpr std::uint32_t kSpeechRate = 24000;
// A stalled output must not let queued speech grow without end: past this the oldest goes.
inline constexpr std::size_t kSpeechBufferLimit = 60 * kSpeechRate;

// The speech waiting to be played, at 24 kHz.
class TtsJitterBuf {
 public:
  explicit TtsJitterBuf(std::size_t limit = kSpeechBufferLimit) : limit_(limit) {}
  void append(std::span<const std::int16_t> samples);
  // Moves up to `n` samples to `out`, padding with zeros when it runs empty.
  void take(std::size_t n, std::vector<std::int16_t>& out);
  void clear();
  std::size_t size() const;
  std::uint64_t dropped() const;

 private:
  mutable std::mutex mutex_;
  std::deque<std::int16_t> samples_;
  std::size_t limit_;
  std::uint64_t dropped_ = 0;
};

// What the output callback owns between calls.
class OutputState {
 public:
  // Fails with "play resampler init: …" or "ref resampler init: …".
  static std::expected<std::unique_ptr<OutputState>, std::string> create(std::shared_ptr<TtsJitterBuf> speech,
                                                                         std::optional<RefProducer> reference,
                                                                         std::uint32_t device_rate,
                                                                         std::uint32_t channels);

  // Exactly `frames` mono samples at the device rate.
  std::vector<float> produce_device_samples(std::size_t frames);

  std::uint32_t channels() const { return channels_; }

 private:
  OutputState() = default;
  std::vector<float> play_input_;
  std::vector<float> backlog_;
  SincResampler* device_resampler() { return device_resampler_ ? &*device_resampler_ : nullptr; }
  std::optional<SincResampler> reference_resampler_;
  std::vector<float> reference_input_;
  std::vector<std::int16_t> scratch_;
  std::optional<SincResampler> device_resampler_;
  std::shared_ptr<TtsJitterBuf> speech_;
  std::optional<RefProducer> reference_;
  std::uint32_t channels_ = 1;
  std::uint32_t device_rate_ = kSpeechRate;
};

// Device buffers filled from the state's samples, every channel of a frame the same; a trailing
// partial frame is left as it is.
void fill_output_f32(std::span<float> buffer, OutputState& state);
void fill_output_i16(std::span<std::int16_t> buffer, OutputState& state);
void fill_output_u16(std::span<std::uint16_t> buffer, OutputState& state);
// What a stopped stream plays.
inline constexpr std::uint16_t kU16Silence = 32767;

class SpeechPlayback {
 public:
  // Opens the default output and returns once it plays, or with the error text ("tts output
  // init timeout" after 5 s). Speech enqueued from the call on is kept for it.
  static std::expected<std::unique_ptr<SpeechPlayback>, std::string> start(
      std::optional<RefProducer> reference);
  ~SpeechPlayback();

 private:
  SpeechPlayback(StreamThread thread, std::uint64_t token) : thread_(std::move(thread)), token_(token) {}
  StreamThread thread_;
  std::uint64_t token_;
};

// Appends speech to the running playback's buffer; nothing without one.
void enqueue_tts_pcm_24k_i16(std::span<const std::int16_t> samples);
// Barge-in: drops the queued speech and what the next output callback still holds.
void stop_tts_playback();
// Speech queued for the running playback and not yet taken by its output (0 without one).
std::size_t tts_queued_samples();
// Samples dropped from the front of the running playback's full buffer (0 without one).
std::uint64_t tts_dropped_samples();

}  // namespace quorix_app::plugins::audio
