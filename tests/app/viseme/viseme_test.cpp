// Lip-sync frames from synthesised speech: window cutting, the loud-onset reference values, the
// brightness of a constant signal, the normalisation and the JSON form.
#include <algorithm>
#include <cmath>
#include <numbers>

#include <gtest/gtest.h>

#include "app/viseme/viseme.hpp"

namespace quorix_app::viseme {
namespace {

std::vector<std::int16_t> sine(std::size_t n, double hz, double amplitude) {
  std::vector<std::int16_t> out(n);
  for (std::size_t i = 0; i < n; ++i)
    out[i] = static_cast<std::int16_t>(
        std::lround(amplitude * std::sin(2.0 * std::numbers::pi * hz * i / 24000.0)));
  return out;
}

float openness(float level_db) { return std::clamp((level_db + 55.0f) / 35.0f, 0.0f, 1.0f); }

std::vector<float> weights(const VisemeFrame& f) { return {f.aa, f.ih, f.ou, f.ee, f.oh}; }

TEST(VisemeProcessor, OneFramePerWindowOfAtLeastTenMilliseconds) {
  struct Case {
    std::size_t samples;
    std::size_t frames;
  };
  for (const Case c : {Case{239, 0}, Case{240, 1}, Case{700, 1}, Case{720, 2}, Case{0, 0}}) {
    SCOPED_TRACE(c.samples);
    VisemeProcessor p;
    const auto loud = sine(c.samples, 1000, 16384);
    EXPECT_EQ(p.process_chunk(loud).size(), c.frames);
    if (c.frames == 0) {
      EXPECT_EQ(p.level_db(), -80.0f);
    }
  }
}

TEST(VisemeProcessor, LoudOnsetOpensTheMouthFromTheSecondWindow) {
  VisemeProcessor p;
  const auto frames = p.process_chunk(sine(960, 1000, 16384));
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0], VisemeFrame{});
  const std::vector<float> want = {0.251f, 0.122f, 0.159f, 0.151f, 0.194f};
  const auto got = weights(frames[1]);
  for (std::size_t i = 0; i < want.size(); ++i) EXPECT_NEAR(got[i], want[i], 0.0005f) << i;
  EXPECT_NEAR(p.level_db(), -39.0f, 0.05f);
  // The strongest shape gets 0.55 × L.
  EXPECT_NEAR(*std::max_element(got.begin(), got.end()), 0.55f * openness(p.level_db()), 1e-6f);
}

TEST(VisemeProcessor, SilenceKeepsTheMouthClosedAndResetForgetsTheLevel) {
  VisemeProcessor p;
  const std::vector<std::int16_t> silence(4800, 0);
  for (const auto& f : p.process_chunk(silence)) EXPECT_EQ(f, VisemeFrame{});
  EXPECT_NEAR(p.level_db(), -80.0f, 1e-3f);
  (void)p.process_chunk(sine(4800, 1000, 16384));
  EXPECT_GT(p.level_db(), -20.0f);
  p.reset();
  EXPECT_EQ(p.level_db(), -80.0f);
}

TEST(VisemeProcessor, ConstantSignalIsDarkAndWeightsStayBounded) {
  VisemeProcessor p;
  const std::vector<std::int16_t> constant(480 * 10, 12000);
  const auto frames = p.process_chunk(constant);
  ASSERT_EQ(frames.size(), 10u);
  const auto& last = frames.back();
  EXPECT_EQ(last.ih, 0.0f);
  EXPECT_EQ(last.ee, 0.0f);
  EXPECT_GT(last.aa, 0.0f);
  EXPECT_GT(last.ou, 0.0f);
  EXPECT_GT(last.oh, 0.0f);
  for (const auto& f : frames) {
    const auto w = weights(f);
    for (float v : w) EXPECT_LE(v, 0.55f);
  }
  const auto w = weights(last);
  EXPECT_NEAR(*std::max_element(w.begin(), w.end()), 0.55f * openness(p.level_db()), 1e-6f);
}

TEST(VisemeJson, ShortestFloatTextInKeyOrder) {
  const VisemeFrame f{0.1f, 0.0f, 0.55f, 1e-7f, 0.33333334f};
  EXPECT_EQ(to_json(std::vector<VisemeFrame>{f}).dump(),
            R"([{"aa":0.1,"ih":0,"ou":0.55,"ee":1e-07,"oh":0.33333334}])");
}

TEST(VisemeSamples, OddLastByteIsDropped) {
  const std::vector<std::uint8_t> bytes = {0x01, 0x80, 0xff, 0x7f, 0x12};
  EXPECT_EQ(samples_from_le_bytes(bytes), (std::vector<std::int16_t>{-32767, 32767}));
}

}  // namespace
}  // namespace quorix_app::viseme
