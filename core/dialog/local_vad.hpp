#pragma once
// Voice-activity detection for the assistant's on-device recognition: cuts the captured audio
// into frames, asks the model for a speech probability per frame and runs a four-state machine
// with hold times and a one-second pre-roll. It reports when speech is confirmed, the audio of
// the utterance so far every 512 ms, and the finished utterance.
//
// One detector per session, used by one task at a time; it has no locks and runs the model on
// the caller's thread.
#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/dialog/vad_engine.hpp"

namespace quorix_core::dialog {

enum class VadState { Quiet, Starting, Speaking, Stopping };
// "Quiet", "Starting", "Speaking", "Stopping"
std::string_view vad_state_name(VadState state);

struct LocalVadEvent {
  enum class Kind { SpeechStart, SegmentPartial, SegmentEnd };
  Kind kind = Kind::SpeechStart;
  // 16 kHz samples: a copy of the segment so far (partial) or the whole segment (end).
  std::vector<std::int16_t> audio;
};

class LocalVad {
 public:
  using Clock = std::chrono::steady_clock;
  using Now = std::function<Clock::time_point()>;

  static constexpr float kThresholdNormal = 0.5f;
  static constexpr float kThresholdDuplex = 0.85f;
  static constexpr float kSilenceFloor = 0.2f;
  static constexpr std::uint32_t kStartFramesNormal = 6;
  static constexpr std::uint32_t kStartFramesDuplex = 13;
  static constexpr std::uint32_t kFalseAlarmFrames = 6;
  static constexpr std::uint32_t kStopFrames = 19;
  static constexpr std::size_t kPreRollSamples = 16000;
  static constexpr std::chrono::seconds kMaxSegment{30};
  static constexpr std::uint64_t kTraceEvery = 16;

  // The detector on the built-in model; the error text names the step that failed.
  static std::expected<LocalVad, std::string> create();

  // The detector on any model; `now` gives the monotonic time (tests pass audio time).
  explicit LocalVad(
      std::unique_ptr<VadModel> model, Now now = [] { return Clock::now(); });

  // Feeds 16 kHz samples; `duplex` while the assistant's own voice may be audible. Returns
  // the events of this call, in order.
  std::vector<LocalVadEvent> push(std::span<const std::int16_t> samples, bool duplex);

  VadState state() const { return state_; }
  std::uint64_t frames() const { return frame_counter_; }
  std::size_t pre_roll_samples() const { return pre_roll_.size(); }

 private:
  void on_frame(std::span<const std::int16_t> frame, float p, bool duplex,
                std::vector<LocalVadEvent>& events);
  void confirm(std::span<const std::int16_t> frame, std::vector<LocalVadEvent>& events);
  void emit_segment_end(std::vector<LocalVadEvent>& events);

  std::unique_ptr<VadModel> model_;
  Now now_;
  std::deque<std::int16_t> pre_roll_;
  std::vector<std::int16_t> pending_;
  std::vector<std::int16_t> segment_;
  std::vector<float> probabilities_;
  std::optional<Clock::time_point> segment_start_;
  VadState state_ = VadState::Quiet;
  Clock::time_point since_{};
  std::uint64_t frame_counter_ = 0;
  std::uint32_t voice_frames_ = 0;
  std::uint32_t silent_frames_ = 0;
  std::uint32_t stop_count_ = 0;
};

}  // namespace quorix_core::dialog
