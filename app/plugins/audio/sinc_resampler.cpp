#include "app/plugins/audio/sinc_resampler.hpp"

#include <cmath>
#include <map>
#include <mutex>
#include <numbers>

namespace quorix_app::plugins::audio {
namespace {

constexpr std::size_t kHalf = SincResampler::kSincLength / 2;
constexpr std::size_t kRows = SincResampler::kOversampling + 3;  // quadratic interpolation reads k, k+1, k+2

// Blackman-Harris window over [0, 1], squared.
double window(double x) {
  constexpr double a0 = 0.35875, a1 = 0.48829, a2 = 0.14128, a3 = 0.01168;
  const double w = 2.0 * std::numbers::pi * x;
  double bh = a0 - a1 * std::cos(w) + a2 * std::cos(2 * w) - a3 * std::cos(3 * w);
  return bh * bh;
}

// The low-pass kernel at distance `x` input samples from the output position.
double kernel(double x, double cutoff) {
  double span = static_cast<double>(SincResampler::kSincLength);
  double pos = (x + static_cast<double>(kHalf)) / span;
  if (pos <= 0.0 || pos >= 1.0) return 0.0;
  double arg = std::numbers::pi * cutoff * x;
  double sinc = std::abs(x) < 1e-12 ? 1.0 : std::sin(arg) / arg;
  return cutoff * sinc * window(pos);
}

std::shared_ptr<const std::vector<float>> build_table(double cutoff) {
  auto table = std::make_shared<std::vector<float>>(kRows * SincResampler::kSincLength);
  for (std::size_t row = 0; row < kRows; ++row) {
    double phase = static_cast<double>(row) / SincResampler::kOversampling;
    // Tap m multiplies input sample (i0 - kHalf + 1 + m) for an output at i0 + phase.
    for (std::size_t m = 0; m < SincResampler::kSincLength; ++m) {
      double x = phase + static_cast<double>(kHalf) - 1.0 - static_cast<double>(m);
      (*table)[row * SincResampler::kSincLength + m] = static_cast<float>(kernel(x, cutoff));
    }
  }
  return table;
}

// Tables take a moment to build; resamplers of one ratio (each stream makes a new one) share one.
std::shared_ptr<const std::vector<float>> table_for(double cutoff) {
  // Never destroyed: a playback thread given up on at its start may still make a resampler
  // while the process is exiting.
  static auto* mutex = new std::mutex;
  static auto* tables = new std::map<double, std::shared_ptr<const std::vector<float>>>;
  std::lock_guard lock(*mutex);
  auto& slot = (*tables)[cutoff];
  if (!slot) slot = build_table(cutoff);
  return slot;
}

float dot(const float* a, const float* b) {
  float sum = 0.0f;
  for (std::size_t i = 0; i < SincResampler::kSincLength; ++i) sum += a[i] * b[i];
  return sum;
}

}  // namespace

std::expected<SincResampler, std::string> SincResampler::create(double ratio) {
  if (!(ratio > 0.0) || !std::isfinite(ratio) || ratio > 64.0 || ratio < 1.0 / 64.0)
    return std::unexpected("resampling ratio " + std::to_string(ratio) + " is out of range");
  // Downsampling narrows the band to the output's Nyquist frequency.
  double cutoff = ratio >= 1.0 ? kCutoff : kCutoff * ratio;
  return SincResampler(ratio, table_for(cutoff));
}

SincResampler::SincResampler(double ratio, std::shared_ptr<const std::vector<float>> table)
    : ratio_(ratio), step_(1.0 / ratio), table_(std::move(table)), buffer_(kSincLength + kBlock, 0.0f) {}

std::expected<void, std::string> SincResampler::process(std::span<const float> block,
                                                        std::vector<float>& out) {
  if (block.size() != kBlock)
    return std::unexpected("expected " + std::to_string(kBlock) + " input samples, got " +
                           std::to_string(block.size()));
  std::copy(block.begin(), block.end(), buffer_.begin() + kSincLength);
  const float* rows = table_->data();
  // Output positions run kHalf samples behind the input so every tap reads a known sample.
  while (next_ < static_cast<double>(kBlock)) {
    double at = next_ + static_cast<double>(kSincLength - kHalf);
    auto i0 = static_cast<std::size_t>(at);
    double sub = (at - static_cast<double>(i0)) * kOversampling;
    auto k = static_cast<std::size_t>(sub);
    auto t = static_cast<float>(sub - static_cast<double>(k));
    const float* input = buffer_.data() + i0 - kHalf + 1;
    float y0 = dot(rows + k * kSincLength, input);
    float y1 = dot(rows + (k + 1) * kSincLength, input);
    float y2 = dot(rows + (k + 2) * kSincLength, input);
    // Quadratic through the three neighbouring phases, evaluated at t.
    out.push_back(y0 * (t - 1) * (t - 2) * 0.5f - y1 * t * (t - 2) + y2 * t * (t - 1) * 0.5f);
    next_ += step_;
  }
  next_ -= static_cast<double>(kBlock);
  std::copy(buffer_.end() - kSincLength, buffer_.end(), buffer_.begin());
  return {};
}

}  // namespace quorix_app::plugins::audio
