#include "app/viseme/viseme.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>

namespace quorix_app::viseme {

namespace {

constexpr float kNew = 0.35f;
constexpr float kOld = 0.65f;

float smooth(float state, float value) { return kNew * value + kOld * state; }

// A float as its shortest text, read back as a JSON number without going through double.
nlohmann::ordered_json float_number(float value) {
  char buf[32];
  auto [end, ec] = std::to_chars(buf, buf + sizeof(buf), value);
  (void)ec;
  return nlohmann::ordered_json::parse(std::string_view(buf, static_cast<std::size_t>(end - buf)));
}

}  // namespace

nlohmann::ordered_json to_json(const VisemeFrame& f) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["aa"] = float_number(f.aa);
  out["ih"] = float_number(f.ih);
  out["ou"] = float_number(f.ou);
  out["ee"] = float_number(f.ee);
  out["oh"] = float_number(f.oh);
  return out;
}

nlohmann::ordered_json to_json(const std::vector<VisemeFrame>& frames) {
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& f : frames) out.push_back(to_json(f));
  return out;
}

std::vector<std::int16_t> samples_from_le_bytes(std::span<const std::uint8_t> bytes) {
  std::vector<std::int16_t> out(bytes.size() / 2);
  for (std::size_t i = 0; i < out.size(); ++i)
    out[i] = static_cast<std::int16_t>(static_cast<std::uint16_t>(bytes[2 * i]) |
                                       static_cast<std::uint16_t>(bytes[2 * i + 1]) << 8);
  return out;
}

std::vector<VisemeFrame> VisemeProcessor::process_chunk(std::span<const std::int16_t> samples) {
  std::vector<VisemeFrame> frames;
  frames.reserve(samples.size() / kWindow + 1);
  for (std::size_t start = 0; start < samples.size(); start += kWindow) {
    const std::size_t c = std::min(kWindow, samples.size() - start);
    if (c < kMinWindow) break;
    frames.push_back(window(samples.subspan(start, c)));
  }
  return frames;
}

VisemeFrame VisemeProcessor::window(std::span<const std::int16_t> s) {
  const std::size_t c = s.size();
  auto x = [&](std::size_t i) { return static_cast<double>(static_cast<float>(s[i]) / 32768.0f); };

  double sum_sq = 0.0;
  for (std::size_t i = 0; i < c; ++i) sum_sq += x(i) * x(i);
  const float rms = static_cast<float>(std::sqrt(sum_sq / static_cast<double>(c)));
  const float db = rms > 0.0f ? 20.0f * std::log10(rms) : -80.0f;
  level_db_ = smooth(level_db_, db);

  std::size_t crossings = 0;
  for (std::size_t i = 1; i < c; ++i) crossings += (s[i - 1] < 0) != (s[i] < 0);
  const float zcr = static_cast<float>(crossings) / static_cast<float>(c - 1);
  zcr_ = smooth(zcr_, zcr);

  double low_sq = 0.0, high_sq = 0.0;
  for (std::size_t i = 1; i + 1 < c; ++i) {
    const double a = (x(i) + x(i + 1) + x(i - 1)) / 3.0;
    const double h = x(i + 1) - a;
    low_sq += a * a;
    high_sq += h * h;
  }
  const float low = static_cast<float>(std::sqrt(low_sq / static_cast<double>(c - 2)));
  const float high = static_cast<float>(std::sqrt(high_sq / static_cast<double>(c - 2)));

  zc_freq_ = smooth(zc_freq_, zcr * 24000.0f * 2.5f);
  low_rms_ = smooth(low_rms_, low);
  scaled_rms_ = smooth(scaled_rms_, 0.3f * rms);
  high_rms_ = smooth(high_rms_, high);

  const float L = std::clamp((level_db_ + 55.0f) / 35.0f, 0.0f, 1.0f);
  if (L < 0.01f) return {};

  const float t = std::clamp((zc_freq_ - 2000.0f) / 1500.0f, 0.0f, 1.0f);
  const float S = t * t * (3.0f - 2.0f * t);
  const float R = high_rms_ / (low_rms_ + scaled_rms_ + high_rms_ + 1e-9f);
  const float H = 0.4f * R + 0.6f * S;

  float raw[5] = {0.7f * L, 0.6f * L * H, 0.6f * L * (1.0f - H), 0.8f * L * H, 0.8f * L * (1.0f - H)};
  if (zcr_ > 0.15f)
    for (float& r : raw) r *= 0.85f;
  float shaped[5];
  float M = 1e-6f;
  for (int i = 0; i < 5; ++i) {
    shaped[i] = 1.0f - std::exp(-1.6f * std::pow(raw[i], 0.85f));
    M = std::max(M, shaped[i]);
  }
  const float k = L / M;
  float w[5];
  for (int i = 0; i < 5; ++i) w[i] = std::min(k * shaped[i], 1.0f) * 0.55f;
  return VisemeFrame{w[0], w[1], w[2], w[3], w[4]};
}

}  // namespace quorix_app::viseme
