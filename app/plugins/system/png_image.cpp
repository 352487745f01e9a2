// Lanczos scaling of screen pictures, their PNG files and the Base64 text the pages take.
#include <algorithm>
#include <cmath>
#include <numbers>

#include "app/platform/screen_png.hpp"
#include "app/plugins/system/screen_ocr.hpp"
#include "core/text/base64.hpp"

namespace quorix_app::plugins::system::screen_ocr {
namespace {

double lanczos3(double x) {
  x = std::abs(x);
  if (x < 1e-9) return 1.0;
  if (x >= 3.0) return 0.0;
  const double px = std::numbers::pi * x;
  return 3.0 * std::sin(px) * std::sin(px / 3.0) / (px * px);
}

// For every output position along one axis: the first source index and the normalised weights.
struct Taps {
  std::vector<std::uint32_t> first;
  std::vector<std::uint32_t> count;
  std::vector<float> weights;  // `stride` per output position
  std::size_t stride = 0;
};

Taps taps_for(std::uint32_t source, std::uint32_t target) {
  Taps taps;
  const double scale = double(source) / double(target);
  const double filter_scale = std::max(scale, 1.0);  // widened when shrinking, so no detail aliases
  const double support = 3.0 * filter_scale;
  taps.stride = static_cast<std::size_t>(std::ceil(support)) * 2 + 1;
  taps.first.resize(target);
  taps.count.resize(target);
  taps.weights.assign(std::size_t(target) * taps.stride, 0.0f);
  for (std::uint32_t x = 0; x < target; ++x) {
    const double centre = (x + 0.5) * scale;
    const auto lo = static_cast<std::int64_t>(std::max(0.0, std::floor(centre - support)));
    const auto hi = static_cast<std::int64_t>(std::min(double(source), std::ceil(centre + support)));
    std::vector<double> w;
    double sum = 0;
    for (std::int64_t i = lo; i < hi && w.size() < taps.stride; ++i) {
      const double v = lanczos3((double(i) + 0.5 - centre) / filter_scale);
      w.push_back(v);
      sum += v;
    }
    taps.first[x] = static_cast<std::uint32_t>(lo);
    taps.count[x] = static_cast<std::uint32_t>(w.size());
    for (std::size_t k = 0; k < w.size(); ++k)
      taps.weights[x * taps.stride + k] = static_cast<float>(sum != 0 ? w[k] / sum : 0.0);
  }
  return taps;
}

std::uint8_t to_byte(float v) { return static_cast<std::uint8_t>(std::clamp(std::lround(v), 0L, 255L)); }

}  // namespace

std::vector<std::uint8_t> resize_lanczos3(std::span<const std::uint8_t> rgba, std::uint32_t width,
                                          std::uint32_t height, std::uint32_t new_width,
                                          std::uint32_t new_height) {
  if (width == 0 || height == 0 || new_width == 0 || new_height == 0) return {};
  const Taps across = taps_for(width, new_width);
  const Taps down = taps_for(height, new_height);
  // Across first, into floats, so the second pass rounds only once.
  std::vector<float> mid(std::size_t(new_width) * height * 4);
  for (std::uint32_t y = 0; y < height; ++y) {
    const std::uint8_t* row = rgba.data() + std::size_t(y) * width * 4;
    float* out = mid.data() + std::size_t(y) * new_width * 4;
    for (std::uint32_t x = 0; x < new_width; ++x) {
      float acc[4] = {0, 0, 0, 0};
      const float* w = across.weights.data() + x * across.stride;
      const std::uint8_t* px = row + std::size_t(across.first[x]) * 4;
      for (std::uint32_t k = 0; k < across.count[x]; ++k, px += 4)
        for (int c = 0; c < 4; ++c) acc[c] += w[k] * px[c];
      std::copy(acc, acc + 4, out + std::size_t(x) * 4);
    }
  }
  std::vector<std::uint8_t> result(std::size_t(new_width) * new_height * 4);
  const std::size_t row_len = std::size_t(new_width) * 4;
  std::vector<float> acc(row_len);
  for (std::uint32_t y = 0; y < new_height; ++y) {
    std::fill(acc.begin(), acc.end(), 0.0f);
    const float* w = down.weights.data() + y * down.stride;
    for (std::uint32_t k = 0; k < down.count[y]; ++k) {
      const float* src = mid.data() + std::size_t(down.first[y] + k) * row_len;
      for (std::size_t i = 0; i < row_len; ++i) acc[i] += w[k] * src[i];
    }
    std::uint8_t* out = result.data() + std::size_t(y) * row_len;
    for (std::size_t i = 0; i < row_len; ++i) out[i] = to_byte(acc[i]);
  }
  return result;
}

std::optional<std::string> encode_png_rgba(std::span<const std::uint8_t> rgba, std::uint32_t width,
                                           std::uint32_t height) {
  auto png = platform::encode_png_pixels(rgba, width, height, false);
  if (!png) return std::nullopt;
  return std::move(*png);
}

std::optional<EncodedPng> encode_pixels_to_png_base64(std::span<const std::uint8_t> pixels,
                                                      std::uint32_t width, std::uint32_t height,
                                                      std::uint32_t max_width, bool bgra) {
  if (pixels.empty() && width != 0 && height != 0) return std::nullopt;
  std::size_t needed = 0;
  if (__builtin_mul_overflow(std::size_t(width) * 4, std::size_t(height), &needed) || needed > pixels.size())
    return std::nullopt;
  std::vector<std::uint8_t> rgba(pixels.begin(), pixels.begin() + static_cast<std::ptrdiff_t>(needed));
  if (bgra)
    for (std::size_t i = 0; i + 3 < rgba.size(); i += 4) std::swap(rgba[i], rgba[i + 2]);

  std::uint32_t out_width = width, out_height = height;
  if (width > max_width) {
    const double scaled = std::round(double(height) * (double(max_width) / double(width)));
    out_width = max_width;
    out_height = static_cast<std::uint32_t>(std::clamp(scaled, 0.0, 4294967295.0));
    rgba = resize_lanczos3(rgba, width, height, out_width, out_height);
  }
  auto png = encode_png_rgba(rgba, out_width, out_height);
  if (!png) return std::nullopt;
  return EncodedPng{quorix_core::text::encode_base64(*png), out_width, out_height};
}

}  // namespace quorix_app::plugins::system::screen_ocr
