// The capture chain with the real audio processor: mono conversion, resampling, framing, the
// level and the chunk hand-off.
#include <cmath>
#include <cstring>
#include <numbers>

#include <gtest/gtest.h>

#include "app/plugins/audio/capture_state.hpp"

namespace quorix_app::plugins::audio {
namespace {

namespace rt = quorix_core::runtime;
namespace pf = quorix_app::platform;

std::vector<float> tone(double freq, double rate, std::size_t count, double amplitude = 0.5,
                        std::size_t from = 0) {
  std::vector<float> out(count);
  for (std::size_t i = 0; i < count; ++i)
    out[i] = static_cast<float>(amplitude * std::sin(2 * std::numbers::pi * freq * double(from + i) / rate));
  return out;
}

double rms(std::span<const float> s) {
  double sum = 0;
  for (float v : s) sum += double(v) * v;
  return s.empty() ? 0.0 : std::sqrt(sum / double(s.size()));
}

CaptureState plain_state(LevelSender level) {
  auto processor = make_audio_processor(false);
  EXPECT_TRUE(processor) << processor.error();
  return CaptureState(std::move(*processor), std::nullopt, false, std::move(level));
}

TEST(CaptureChain, DeviceBufferToMonoTakesTheFirstChannel) {
  const std::int16_t i16_stereo[] = {16384, -32768, -32768, 1000, 0, 5};
  const float f32_three[] = {0.25f, 0.9f, 0.9f, 1.5f, 0.0f, 0.0f, -3.0f, 0.1f, 0.1f};
  const float f32_mono[] = {0.5f, -0.5f};
  struct Case {
    const char* label;
    pf::AudioBlock block;
    std::vector<float> expected;
  } cases[] = {
      {"i16 stereo scaled by 2^-15", {i16_stereo, 3, {pf::SampleFormat::I16, 48000, 2}}, {0.5f, -1.0f, 0.0f}},
      {"f32 three channels clamped", {f32_three, 3, {pf::SampleFormat::F32, 48000, 3}}, {0.25f, 1.0f, -1.0f}},
      {"f32 mono unchanged", {f32_mono, 2, {pf::SampleFormat::F32, 16000, 1}}, {0.5f, -0.5f}},
      {"empty buffer", {i16_stereo, 0, {pf::SampleFormat::I16, 16000, 2}}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(device_buffer_to_mono(c.block), c.expected);
  }
}

TEST(CaptureChain, ProcessedSamplesMapToSigned16Bit) {
  struct Case {
    float in;
    std::int16_t out;
  } cases[] = {{1.0f, 32767}, {-1.0f, -32767}, {0.99999f, 32766}, {0.0f, 0},
               {4.0f, 32767}, {-4.0f, -32768}, {-0.5f, -16383},   {std::nanf(""), 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(to_i16_sample(c.in), c.out);
  }
}

TEST(CaptureChain, SixteenKilohertzDevicesGetNoResampler) {
  auto none = make_capture_resampler(16000);
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
  auto some = make_capture_resampler(48000);
  ASSERT_TRUE(some);
  ASSERT_TRUE(some->has_value());
  EXPECT_DOUBLE_EQ((*some)->ratio(), 16000.0 / 48000.0);
}

// 1024 input samples at 48 kHz make about 341 at 16 kHz; fewer than 1024 wait.
TEST(CaptureChain, ResamplingWorksInWholeBlocks) {
  auto resampler = *make_capture_resampler(48000);
  std::vector<float> acc;
  auto [level_tx, level_rx] = rt::watch::channel<float>(0.0f);
  auto state = plain_state(std::move(level_tx));
  auto input = tone(440, 48000, 1023);
  feed_capture(input, resampler, acc, state, nullptr);
  EXPECT_EQ(acc.size(), 1023u);
  EXPECT_EQ(state.pending(), 0u);
  std::vector<float> one = {0.0f};
  feed_capture(one, resampler, acc, state, nullptr);
  EXPECT_EQ(acc.size(), 0u);
  // 341 or 342 outputs: two whole frames were processed, the rest waits.
  EXPECT_GE(state.pending(), 341u - 320u);
  EXPECT_LE(state.pending(), 342u - 320u);
}

// The band below the new Nyquist frequency passes at its level; above it is removed, so nothing
// folds back into speech.
TEST(CaptureChain, ResamplerKeepsThePassBandAndRemovesWhatWouldAlias) {
  struct Case {
    const char* label;
    double rate_in, rate_out, freq;
    double min_gain, max_gain;
  } cases[] = {
      {"48k to 16k, 1 kHz passes", 48000, 16000, 1000, 0.97, 1.03},
      {"48k to 16k, 6 kHz passes", 48000, 16000, 6000, 0.95, 1.05},
      {"48k to 16k, 12 kHz is removed", 48000, 16000, 12000, 0.0, 0.01},
      {"44.1k to 16k, 3 kHz passes", 44100, 16000, 3000, 0.97, 1.03},
      {"24k to 48k, 2 kHz passes", 24000, 48000, 2000, 0.97, 1.03},
      {"24k to 16k, 10 kHz is removed", 24000, 16000, 10000, 0.0, 0.01},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto r = SincResampler::create(c.rate_out / c.rate_in);
    ASSERT_TRUE(r);
    std::vector<float> out;
    for (std::size_t b = 0; b < 20; ++b)
      ASSERT_TRUE(
          r->process(tone(c.freq, c.rate_in, SincResampler::kBlock, 0.5, b * SincResampler::kBlock), out));
    double expected_count = 20.0 * SincResampler::kBlock * c.rate_out / c.rate_in;
    EXPECT_NEAR(double(out.size()), expected_count, 2.0);
    // Skip the start, where the filter still reads the silence before the first block.
    std::span<const float> steady(out.data() + out.size() / 4, out.size() / 2);
    double gain = rms(steady) / (0.5 / std::sqrt(2.0));
    EXPECT_GE(gain, c.min_gain);
    EXPECT_LE(gain, c.max_gain);
  }
  auto wrong = SincResampler::create(1.0 / 3.0);
  std::vector<float> out;
  std::vector<float> short_block(1000);
  EXPECT_FALSE(wrong->process(short_block, out));
  EXPECT_FALSE(SincResampler::create(0.0));
}

TEST(CaptureChain, FramesOf160AndChunksOf640Bytes) {
  auto [level_tx, level_rx] = rt::watch::channel<float>(0.0f);
  auto state = plain_state(std::move(level_tx));
  auto [tx, rx] = rt::mpsc::channel<PcmChunk>(16);
  auto input = tone(300, 16000, 159);
  state.process(input, &tx);
  EXPECT_EQ(state.pending(), 159u);
  std::vector<float> one = {0.1f};
  state.process(one, &tx);
  EXPECT_EQ(state.pending(), 0u);
  EXPECT_FALSE(rx.try_recv()) << "one frame is half a chunk";
  // With the half chunk already made, five more frames complete three chunks.
  auto more = tone(300, 16000, 5 * 160 + 17, 0.5, 160);
  state.process(more, &tx);
  EXPECT_EQ(state.pending(), 17u);
  for (int i = 0; i < 3; ++i) {
    auto chunk = rx.try_recv();
    ASSERT_TRUE(chunk) << i;
    EXPECT_EQ(chunk->size(), kChunkBytes);
  }
  EXPECT_FALSE(rx.try_recv());
}

TEST(CaptureChain, LevelIsPublishedEvery1120SamplesAndNeverExceedsOne) {
  auto [level_tx, level_rx] = rt::watch::channel<float>(0.0f);
  auto state = plain_state(std::move(level_tx));
  // A full-scale square wave: as loud as the input can be.
  std::vector<float> loud(960);
  for (std::size_t i = 0; i < loud.size(); ++i) loud[i] = (i / 8) % 2 ? 1.0f : -1.0f;
  state.process(loud, nullptr);
  EXPECT_FALSE(level_rx.has_changed()) << "6 frames are not enough";
  state.process(std::span<const float>(loud.data(), 160), nullptr);
  ASSERT_TRUE(level_rx.has_changed());
  float level = level_rx.borrow_and_update();
  EXPECT_GT(level, 0.3f);
  EXPECT_LE(level, 1.0f);
  // Silence comes out low (the processor's filters settle within a few frames).
  std::vector<float> silence(1120 * 4, 0.0f);
  state.process(silence, nullptr);
  EXPECT_LT(level_rx.borrow_and_update(), 0.01f);
}

// A full queue loses exactly the chunks offered while it is full; the next one arrives whole.
TEST(CaptureChain, FullQueueDropsOnlyTheChunksOfferedWhileFull) {
  auto [level_tx, level_rx] = rt::watch::channel<float>(0.0f);
  auto state = plain_state(std::move(level_tx));
  auto [tx, rx] = rt::mpsc::channel<PcmChunk>(1);
  std::size_t from = 0;
  auto next_chunk_of_input = [&] {
    auto input = tone(500, 16000, 320, 0.5, from);
    from += 320;
    state.process(input, &tx);
  };
  next_chunk_of_input();  // queued
  next_chunk_of_input();  // dropped
  next_chunk_of_input();  // dropped
  ASSERT_TRUE(rx.try_recv());
  EXPECT_FALSE(rx.try_recv());
  next_chunk_of_input();
  auto chunk = rx.try_recv();
  ASSERT_TRUE(chunk);
  EXPECT_EQ(chunk->size(), kChunkBytes);
  // A closed queue is no error either.
  rx.close();
  next_chunk_of_input();
  EXPECT_EQ(state.pending(), 0u);
}

TEST(CaptureChain, RenderFrameTakesWhatTheRingHoldsAndPadsWithSilence) {
  struct Case {
    const char* label;
    bool ring;
    std::size_t queued;
    std::size_t used;
  } cases[] = {{"no ring", false, 0, 0},
               {"empty ring", true, 0, 0},
               {"100 samples", true, 100, 100},
               {"more than a frame", true, 200, 160}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto [producer, consumer] = far_end_ring(1000);
    for (std::size_t i = 0; i < c.queued; ++i) producer.push(16384);
    std::optional<RefConsumer> reference;
    if (c.ring) reference = consumer;
    std::vector<float> frame(kFrameSamples, 7.0f);
    fill_render_frame(reference, frame);
    for (std::size_t i = 0; i < frame.size(); ++i) EXPECT_EQ(frame[i], i < c.used ? 0.5f : 0.0f) << i;
    EXPECT_EQ(consumer.size(), c.queued - c.used);
  }
}

TEST(CaptureChain, OutputCountsAsMutedFrom250MillisecondsOn) {
  constexpr std::uint64_t now = 1'800'000'000'000'000'000ull;
  constexpr std::uint64_t ms = 1'000'000;
  struct Case {
    const char* label;
    std::uint64_t last;
    bool muted;
  } cases[] = {{"never played", 0, true},
               {"249 ms ago", now - 249 * ms, false},
               {"250 ms ago", now - 250 * ms, true},
               {"just now", now, false},
               {"a clock that went back", now + 5 * ms, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(output_counts_as_muted(c.last, now), c.muted);
  }
}

// The echo-cancelling chain tells the processor about the speaker's state only on a change.
TEST(CaptureChain, EchoCancellingChainFollowsTheLastAudibleOutput) {
  auto [producer, consumer] = far_end_ring();
  auto processor = make_audio_processor(true);
  ASSERT_TRUE(processor) << processor.error();
  auto [level_tx, level_rx] = rt::watch::channel<float>(0.0f);
  CaptureState state(std::move(*processor), consumer, true, std::move(level_tx));
  auto [tx, rx] = rt::mpsc::channel<PcmChunk>(64);
  LAST_NONZERO_OUTPUT_NS.store(0);
  EXPECT_FALSE(state.output_muted());
  state.process(tone(400, 16000, 160), &tx);
  EXPECT_TRUE(state.output_muted());
  LAST_NONZERO_OUTPUT_NS.store(wall_clock_ns());
  for (int i = 0; i < 160; ++i) producer.push(1000);
  state.process(tone(400, 16000, 160, 0.5, 160), &tx);
  EXPECT_FALSE(state.output_muted());
  EXPECT_EQ(consumer.size(), 0u) << "each frame takes its 160 reference samples";
  LAST_NONZERO_OUTPUT_NS.store(0);
  state.process(tone(400, 16000, 320, 0.5, 320), &tx);
  EXPECT_TRUE(state.output_muted());
  EXPECT_TRUE(rx.try_recv()) << "the processed audio still comes out as chunks";
}

}  // namespace
}  // namespace quorix_app::plugins::audio
