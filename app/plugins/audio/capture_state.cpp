#include "app/plugins/audio/capture_state.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "core/runtime/logging.hpp"

namespace quorix_app::plugins::audio {

namespace rt = quorix_core::runtime;
constexpr std::string_view kCaptureStateLog = "quorix_app::plugins::audio";

CaptureState::CaptureState(std::unique_ptr<AudioProcessor> processor, std::optional<RefConsumer> reference,
                           bool echo_cancelling, LevelSender level, int stream_delay_ms,
                           std::string_view log_tag)
    : processor_(std::move(processor)),
      level_(std::move(level)),
      reference_(std::move(reference)),
      echo_cancelling_(echo_cancelling),
      stream_delay_ms_(stream_delay_ms),
      log_tag_(log_tag) {
  pending_.reserve(640);
  chunk_.reserve(640);
}

void CaptureState::process(std::span<const float> samples, ChunkSender* chunks) {
  if (samples.empty()) return;
  pending_.insert(pending_.end(), samples.begin(), samples.end());
  std::size_t used = 0;
  while (pending_.size() - used >= kFrameSamples) {
    process_frame(std::span<float>(pending_.data() + used, kFrameSamples), chunks);
    used += kFrameSamples;
  }
  pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(used));
}

void CaptureState::update_muted_hint() {
  bool muted = output_counts_as_muted(LAST_NONZERO_OUTPUT_NS.load(), wall_clock_ns());
  if (muted == output_muted_) return;
  processor_->set_output_will_be_muted(muted);
  output_muted_ = muted;
}

void CaptureState::process_frame(std::span<float> frame, ChunkSender* chunks) {
  if (echo_cancelling_) {
    update_muted_hint();
    std::vector<float> render(kFrameSamples, 0.0f);
    fill_render_frame(reference_, render);
    if (auto ok = processor_->process_render_frame(render); !ok)
      rt::log::warn(kCaptureStateLog, "{} process_render_frame: {}", log_tag_, ok.error());
    processor_->set_stream_delay_ms(stream_delay_ms_);
  }
  if (auto ok = processor_->process_capture_frame(frame); !ok)
    rt::log::warn(kCaptureStateLog, "{} process_capture_frame: {}", log_tag_, ok.error());

  for (float s : frame) level_sum_ += static_cast<double>(s) * static_cast<double>(s);
  level_count_ += frame.size();
  if (level_count_ > kLevelSamples) {
    double rms = std::sqrt(level_sum_ / static_cast<double>(level_count_));
    level_.send(static_cast<float>(std::min(rms, 1.0)));
    level_sum_ = 0.0;
    level_count_ = 0;
  }

  for (float s : frame) {
    chunk_.push_back(to_i16_sample(s));
    if (chunk_.size() < kChunkSamples) continue;
    if (chunks) {
      PcmChunk bytes(kChunkBytes);
      for (std::size_t i = 0; i < kChunkSamples; ++i) {
        auto v = static_cast<std::uint16_t>(chunk_[i]);
        bytes[2 * i] = static_cast<std::uint8_t>(v & 0xff);
        bytes[2 * i + 1] = static_cast<std::uint8_t>(v >> 8);
      }
      chunks->try_send(std::move(bytes));  // a full or closed queue loses this chunk
    }
    chunk_.clear();
  }
}

void fill_render_frame(std::optional<RefConsumer>& reference, std::span<float> frame) {
  std::fill(frame.begin(), frame.end(), 0.0f);
  if (!reference) return;
  for (float& slot : frame) {
    auto sample = reference->pop();
    if (!sample) return;
    slot = static_cast<float>(*sample) / 32768.0f;
  }
}

std::vector<float> device_buffer_to_mono(const platform::AudioBlock& block) {
  std::vector<float> mono;
  std::size_t channels = block.format.channels;
  if (!block.data || block.frames == 0 || channels == 0) return mono;
  mono.reserve(block.frames);
  if (block.format.sample_format == platform::SampleFormat::I16) {
    const auto* samples = static_cast<const std::int16_t*>(block.data);
    for (std::size_t f = 0; f < block.frames; ++f)
      mono.push_back(static_cast<float>(samples[f * channels]) * (1.0f / 32768.0f));
  } else {
    const auto* samples = static_cast<const float*>(block.data);
    for (std::size_t f = 0; f < block.frames; ++f) {
      float s = samples[f * channels];
      mono.push_back(std::isnan(s) ? 0.0f : std::clamp(s, -1.0f, 1.0f));
    }
  }
  return mono;
}

std::expected<std::optional<SincResampler>, std::string> make_capture_resampler(std::uint32_t device_rate) {
  if (device_rate == kTargetRate) return std::optional<SincResampler>();
  auto resampler = SincResampler::create(static_cast<double>(kTargetRate) / static_cast<double>(device_rate));
  if (!resampler) return std::unexpected("resampler init: " + resampler.error());
  return std::optional<SincResampler>(std::move(*resampler));
}

void feed_capture(std::span<const float> samples, std::optional<SincResampler>& resampler,
                  std::vector<float>& accumulator, CaptureState& state, ChunkSender* chunks) {
  if (samples.empty()) return;
  if (!resampler) {
    state.process(samples, chunks);
    return;
  }
  accumulator.insert(accumulator.end(), samples.begin(), samples.end());
  std::size_t used = 0;
  std::vector<float> out;
  while (accumulator.size() - used >= SincResampler::kBlock) {
    out.clear();
    // A block the resampler refuses is lost; the next one is processed normally.
    if (resampler->process(std::span<const float>(accumulator.data() + used, SincResampler::kBlock), out))
      state.process(out, chunks);
    used += SincResampler::kBlock;
  }
  accumulator.erase(accumulator.begin(), accumulator.begin() + static_cast<std::ptrdiff_t>(used));
}

}  // namespace quorix_app::plugins::audio
