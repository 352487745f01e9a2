#pragma once
// A fixed-input-size band-limited resampler: every call takes exactly one block of input and
// returns however many output samples fall inside it, so the output count varies from call to
// call around block × ratio. One channel, a fixed ratio.
#include <cstddef>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace quorix_app::plugins::audio {

class SincResampler {
 public:
  static constexpr std::size_t kBlock = 1024;      // input samples per call
  static constexpr std::size_t kSincLength = 128;  // taps per output sample
  static constexpr std::size_t kOversampling = 256;
  static constexpr double kCutoff = 0.95;  // of the narrower band's Nyquist frequency

  // `ratio` is output rate / input rate.
  static std::expected<SincResampler, std::string> create(double ratio);

  // Resamples one block of exactly kBlock samples, appending the result to `out`.
  std::expected<void, std::string> process(std::span<const float> block, std::vector<float>& out);

  double ratio() const { return ratio_; }

 private:
  SincResampler(double ratio, std::shared_ptr<const std::vector<float>> table);

  double ratio_;
  double step_;  // input samples per output sample
  // (kOversampling + 3) rows of kSincLength windowed-sinc taps, one row per sub-sample phase;
  // shared by every resampler of the same ratio.
  std::shared_ptr<const std::vector<float>> table_;
  std::vector<float> buffer_;  // the last kSincLength input samples, then the current block
  double next_ = 0.0;          // position of the next output sample, relative to the block start
};

}  // namespace quorix_app::plugins::audio
