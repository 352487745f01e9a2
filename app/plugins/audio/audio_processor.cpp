#include "app/plugins/audio/audio_processor.hpp"

#include <webrtc/modules/audio_processing/include/audio_processing.h>

#include <fmt/format.h>

#include "app/plugins/audio/audio_types.hpp"

namespace quorix_app::plugins::audio {
namespace {

std::string apm_error(int code) { return fmt::format("AudioProcessingError({})", code); }

class WebrtcProcessor final : public AudioProcessor {
 public:
  WebrtcProcessor(std::unique_ptr<webrtc::AudioProcessing> apm, bool echo_cancelling)
      : apm_(std::move(apm)), echo_cancelling_(echo_cancelling) {}

  std::expected<void, std::string> process_render_frame(std::span<const float> frame) override {
    if (frame.size() != kFrameSamples) return std::unexpected(size_error(frame.size()));
    const float* src[] = {frame.data()};
    float* dst[] = {render_out_};
    int rc = apm_->ProcessReverseStream(src, stream_, stream_, dst);
    if (rc != webrtc::AudioProcessing::kNoError) return std::unexpected(apm_error(rc));
    return {};
  }

  std::expected<void, std::string> process_capture_frame(std::span<float> frame) override {
    if (frame.size() != kFrameSamples) return std::unexpected(size_error(frame.size()));
    float* channels[] = {frame.data()};
    int rc = apm_->ProcessStream(channels, stream_, stream_, channels);
    if (rc != webrtc::AudioProcessing::kNoError) return std::unexpected(apm_error(rc));
    return {};
  }

  void set_stream_delay_ms(int delay_ms) override { apm_->set_stream_delay_ms(delay_ms); }
  void set_output_will_be_muted(bool muted) override { apm_->set_output_will_be_muted(muted); }
  bool echo_cancelling() const override { return echo_cancelling_; }

 private:
  static std::string size_error(std::size_t size) {
    return fmt::format("frame of {} samples, expected {}", size, kFrameSamples);
  }

  std::unique_ptr<webrtc::AudioProcessing> apm_;
  bool echo_cancelling_;
  webrtc::StreamConfig stream_{static_cast<int>(kTargetRate), 1, false};
  float render_out_[kFrameSamples] = {};
};

}  // namespace

std::expected<std::unique_ptr<AudioProcessor>, std::string> make_audio_processor(bool echo_cancelling) {
  const char* prefix = echo_cancelling ? "APM init (aec3): " : "APM init: ";
  webrtc::Config config;
  if (echo_cancelling) {
    // The longer adaptive filter copes with loudspeaker rooms better than the default one.
    config.Set<webrtc::ExtendedFilter>(new webrtc::ExtendedFilter(true));
    config.Set<webrtc::DelayAgnostic>(new webrtc::DelayAgnostic(false));
  }
  std::unique_ptr<webrtc::AudioProcessing> apm(webrtc::AudioProcessing::Create(config));
  if (!apm) return std::unexpected(std::string(prefix) + "AudioProcessing::Create returned nothing");
  webrtc::ProcessingConfig processing = {
      {webrtc::StreamConfig(kTargetRate, 1), webrtc::StreamConfig(kTargetRate, 1),
       webrtc::StreamConfig(kTargetRate, 1), webrtc::StreamConfig(kTargetRate, 1)}};
  auto check = [&](int rc) -> std::expected<void, std::string> {
    if (rc != webrtc::AudioProcessing::kNoError) return std::unexpected(prefix + apm_error(rc));
    return {};
  };
  if (auto ok = check(apm->Initialize(processing)); !ok) return std::unexpected(ok.error());
  if (auto ok = check(apm->high_pass_filter()->Enable(true)); !ok) return std::unexpected(ok.error());
  if (auto ok = check(apm->noise_suppression()->set_level(webrtc::NoiseSuppression::kLow)); !ok)
    return std::unexpected(ok.error());
  if (auto ok = check(apm->noise_suppression()->Enable(true)); !ok) return std::unexpected(ok.error());
  if (auto ok = check(apm->gain_control()->Enable(false)); !ok) return std::unexpected(ok.error());
  if (auto ok = check(apm->level_estimator()->Enable(false)); !ok) return std::unexpected(ok.error());
  if (auto ok = check(apm->voice_detection()->Enable(false)); !ok) return std::unexpected(ok.error());
  if (auto ok = check(apm->echo_control_mobile()->Enable(false)); !ok) return std::unexpected(ok.error());
  if (auto ok = check(apm->echo_cancellation()->enable_drift_compensation(false)); !ok)
    return std::unexpected(ok.error());
  if (auto ok = check(apm->echo_cancellation()->Enable(echo_cancelling)); !ok)
    return std::unexpected(ok.error());
  return std::make_unique<WebrtcProcessor>(std::move(apm), echo_cancelling);
}

}  // namespace quorix_app::plugins::audio
