#include "core/dialog/local_vad.hpp"

#include <fmt/format.h>

#include "core/runtime/logging.hpp"

namespace quorix_core::dialog {

namespace {
namespace log = runtime::log;
constexpr std::string_view kLocalVadLog = "quorix_core::dialog::local_vad";
}  // namespace

std::string_view vad_state_name(VadState state) {
  switch (state) {
    case VadState::Quiet:
      return "Quiet";
    case VadState::Starting:
      return "Starting";
    case VadState::Speaking:
      return "Speaking";
    case VadState::Stopping:
      return "Stopping";
  }
  return "Quiet";
}

std::expected<LocalVad, std::string> LocalVad::create() {
  auto engine = VadEngine::create();
  if (!engine) return std::unexpected(engine.error());
  log::info(kLocalVadLog, "Silero VAD v6.2 ifless initialized (chunk={}@{}Hz, context={})", kVadFrameSamples,
            kVadSampleRate, kVadContextSamples);
  log::info(
      kLocalVadLog,
      "LocalVad: conf open={}/duplex={}, silence_floor={}, start open={}s/{}f duplex={}s/{}f, stop={}s/{}f, "
      "pre_roll={}ms",
      kThresholdNormal, kThresholdDuplex, kSilenceFloor, 0.2, kStartFramesNormal, 0.4, kStartFramesDuplex,
      0.6, kStopFrames, 1000);
  return LocalVad(std::move(*engine));
}

LocalVad::LocalVad(std::unique_ptr<VadModel> model, Now now)
    : model_(std::move(model)), now_(std::move(now)) {
  pending_.reserve(1024);
  segment_.reserve(128000);
  probabilities_.reserve(16);
}

std::vector<LocalVadEvent> LocalVad::push(std::span<const std::int16_t> samples, bool duplex) {
  std::vector<LocalVadEvent> events;
  if (state_ == VadState::Speaking || state_ == VadState::Stopping)
    segment_.insert(segment_.end(), samples.begin(), samples.end());
  pending_.insert(pending_.end(), samples.begin(), samples.end());

  std::size_t offset = 0;
  while (pending_.size() - offset >= kVadFrameSamples) {
    const std::span<const std::int16_t> frame(pending_.data() + offset, kVadFrameSamples);
    offset += kVadFrameSamples;
    const float p = model_->probability(frame);
    ++frame_counter_;
    probabilities_.push_back(p);
    on_frame(frame, p, duplex, events);

    if (state_ == VadState::Quiet || state_ == VadState::Starting) {
      pre_roll_.insert(pre_roll_.end(), frame.begin(), frame.end());
      while (pre_roll_.size() > kPreRollSamples) pre_roll_.pop_front();
    }
    if (segment_start_ && (state_ == VadState::Speaking || state_ == VadState::Stopping) &&
        now_() - *segment_start_ >= kMaxSegment) {
      log::debug(kLocalVadLog, "LocalVad: forced SegmentEnd (max {}s)", kMaxSegment.count());
      emit_segment_end(events);
    }
    if (frame_counter_ % kTraceEvery == 0) {
      if (log::enabled(log::Level::Debug)) {
        std::string trace;
        for (const float q : probabilities_) trace += fmt::format("{}{:.2f}", trace.empty() ? "" : " ", q);
        log::debug(kLocalVadLog, "LocalVad #{} state={} conf={:.3} | trace[{}]: {}", frame_counter_,
                   vad_state_name(state_), p, probabilities_.size(), trace);
      }
      probabilities_.clear();
      if (state_ == VadState::Speaking && !segment_.empty())
        events.push_back({LocalVadEvent::Kind::SegmentPartial, segment_});
    }
  }
  pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(offset));
  return events;
}

void LocalVad::on_frame(std::span<const std::int16_t> frame, float p, bool duplex,
                        std::vector<LocalVadEvent>& events) {
  const float threshold = duplex ? kThresholdDuplex : kThresholdNormal;
  const std::uint32_t start_frames = duplex ? kStartFramesDuplex : kStartFramesNormal;
  switch (state_) {
    case VadState::Quiet:
      if (p >= threshold) {
        state_ = VadState::Starting;
        since_ = now_();
        voice_frames_ = 1;
        silent_frames_ = 0;
        log::info(kLocalVadLog, "LocalVad: Quiet → Starting (conf={:.3})", p);
      }
      return;
    case VadState::Starting:
      if (p >= threshold) {
        ++voice_frames_;
        silent_frames_ = 0;
      } else if (p < kSilenceFloor) {
        ++silent_frames_;
        if (silent_frames_ >= kFalseAlarmFrames) {
          log::info(
              kLocalVadLog,
              "LocalVad: Starting → Quiet (FALSE ALARM, got {}/{} voice frames before {} silent frames, "
              "last conf={:.3})",
              voice_frames_, start_frames, silent_frames_, p);
          state_ = VadState::Quiet;
          voice_frames_ = 0;
          silent_frames_ = 0;
          return;
        }
      }
      // Also below the threshold: a period begun in duplex mode may be confirmed by the
      // smaller start count of a later normal push.
      if (voice_frames_ >= start_frames) confirm(frame, events);
      return;
    case VadState::Speaking:
      if (p < threshold) {
        state_ = VadState::Stopping;
        stop_count_ = 1;
      }
      return;
    case VadState::Stopping:
      if (p >= threshold) {
        log::info(kLocalVadLog,
                  "LocalVad: Stopping → Speaking (RESUMED, conf={:.3}, was silent for {}/{} frames)", p,
                  stop_count_, kStopFrames);
        state_ = VadState::Speaking;
        stop_count_ = 0;
      } else if (++stop_count_ >= kStopFrames) {
        emit_segment_end(events);
      }
      return;
  }
}

void LocalVad::confirm(std::span<const std::int16_t> frame, std::vector<LocalVadEvent>& events) {
  const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(now_() - since_).count();
  log::info(kLocalVadLog, "LocalVad: Starting → Speaking (CONFIRMED after {}ms, flushing {}ms pre-roll)",
            waited, pre_roll_.size() * 1000 / kVadSampleRate);
  state_ = VadState::Speaking;
  voice_frames_ = 0;
  silent_frames_ = 0;
  segment_start_ = now_();
  segment_.insert(segment_.end(), pre_roll_.begin(), pre_roll_.end());
  pre_roll_.clear();
  segment_.insert(segment_.end(), frame.begin(), frame.end());
  events.push_back({LocalVadEvent::Kind::SpeechStart, {}});
}

void LocalVad::emit_segment_end(std::vector<LocalVadEvent>& events) {
  std::vector<std::int16_t> audio;
  audio.swap(segment_);
  segment_.reserve(128000);
  pre_roll_.clear();
  state_ = VadState::Quiet;
  voice_frames_ = 0;
  silent_frames_ = 0;
  stop_count_ = 0;
  segment_start_.reset();
  model_->reset();
  log::debug(kLocalVadLog, "LocalVad: segment complete ({:.2f}s) → SegmentEnd",
             static_cast<double>(audio.size()) / kVadSampleRate);
  events.push_back({LocalVadEvent::Kind::SegmentEnd, std::move(audio)});
}

}  // namespace quorix_core::dialog
