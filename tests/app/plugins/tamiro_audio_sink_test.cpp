// The companion audio sink: what a session receives when it attaches, the level it shows, and
// the microphone commands to the device links.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "app/plugins/tamiro/audio.hpp"
#include "tests/support/log_capture.hpp"

namespace {

namespace audio = quorix_app::plugins::tamiro::audio;
namespace rt = quorix_core::runtime;
using audio::PcmChunk;

// A chunk of `samples` samples all equal to `value`, its first sample replaced by `tag` so the
// receiver can tell chunks apart.
PcmChunk chunk(std::size_t samples, std::int16_t value, std::int16_t tag) {
  PcmChunk out;
  for (std::size_t i = 0; i < samples; ++i) {
    const auto u = static_cast<std::uint16_t>(i == 0 ? tag : value);
    out.push_back(static_cast<std::uint8_t>(u & 0xFF));
    out.push_back(static_cast<std::uint8_t>(u >> 8));
  }
  return out;
}

std::int16_t tag_of(const PcmChunk& c) { return static_cast<std::int16_t>(c[0] | (c[1] << 8)); }

std::vector<PcmChunk> drain(rt::mpsc::Receiver<PcmChunk>& rx) {
  std::vector<PcmChunk> out;
  while (auto c = rx.try_recv()) out.push_back(std::move(*c));
  return out;
}

class CompanionSinkTest : public ::testing::Test {
 protected:
  // The sink is process-wide: every test starts from no session and an empty buffer.
  void SetUp() override { audio::detach(); }
  void TearDown() override { audio::detach(); }
  quorix_test::LogCapture log_;
};

TEST_F(CompanionSinkTest, AttachReplaysTheNewest100BufferedChunksInOrder) {
  for (int i = 0; i < 150; ++i) audio::forward_pcm(chunk(120, 0, static_cast<std::int16_t>(i)));
  auto [tx, rx] = rt::mpsc::channel<PcmChunk>(256);
  auto level = audio::attach(std::move(tx));

  const auto got = drain(rx);
  ASSERT_EQ(got.size(), 100u);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(tag_of(got[static_cast<std::size_t>(i)]), 50 + i);
  EXPECT_EQ(
      log_.matching("tamiro_audio: attach replayed 100 pre-attach frame(s) (24000B) to new sink").size(), 1u);
  // Replayed chunks do not count for the level.
  EXPECT_EQ(level.borrow(), 0.0f);
}

TEST_F(CompanionSinkTest, ReplayIntoASmallChannelKeepsTheOldestThatFitAndCountsAll) {
  for (int i = 0; i < 10; ++i) audio::forward_pcm(chunk(120, 0, static_cast<std::int16_t>(i)));
  auto [tx, rx] = rt::mpsc::channel<PcmChunk>(4);
  auto level = audio::attach(std::move(tx));
  const auto got = drain(rx);
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(tag_of(got[0]), 0);
  EXPECT_EQ(tag_of(got[3]), 3);
  EXPECT_EQ(log_.matching("replayed 10 pre-attach frame(s) (2400B)").size(), 1u);
}

TEST_F(CompanionSinkTest, SecondAttachReplacesTheFirstSessionAndAnEmptyBufferLogsNothing) {
  auto [first_tx, first_rx] = rt::mpsc::channel<PcmChunk>(16);
  auto first_level = audio::attach(std::move(first_tx));
  auto [second_tx, second_rx] = rt::mpsc::channel<PcmChunk>(16);
  auto second_level = audio::attach(std::move(second_tx));
  audio::forward_pcm(chunk(120, 0, 7));

  EXPECT_TRUE(drain(first_rx).empty());
  EXPECT_TRUE(first_rx.is_closed());
  const auto got = drain(second_rx);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(tag_of(got[0]), 7);
  EXPECT_TRUE(log_.matching("pre-attach").empty());
}

TEST_F(CompanionSinkTest, DetachForgetsWhatArrivedBeforeIt) {
  auto [tx, rx] = rt::mpsc::channel<PcmChunk>(16);
  auto level = audio::attach(std::move(tx));
  audio::detach();
  EXPECT_TRUE(rx.is_closed());
  audio::forward_pcm(chunk(120, 0, 1));
  audio::detach();
  audio::forward_pcm(chunk(120, 0, 2));

  auto [next_tx, next_rx] = rt::mpsc::channel<PcmChunk>(16);
  auto next_level = audio::attach(std::move(next_tx));
  const auto got = drain(next_rx);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(tag_of(got[0]), 2);
}

TEST_F(CompanionSinkTest, MicrophoneStartEmptiesTheBuffer) {
  for (int i = 0; i < 20; ++i) audio::forward_pcm(chunk(120, 0, static_cast<std::int16_t>(i)));
  audio::broadcast(audio::TamiroCmd::AudioStart);
  audio::forward_pcm(chunk(120, 0, 99));
  auto [tx, rx] = rt::mpsc::channel<PcmChunk>(256);
  auto level = audio::attach(std::move(tx));
  const auto got = drain(rx);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(tag_of(got[0]), 99);
}

TEST_F(CompanionSinkTest, LevelIsPublishedOncePer1024SamplesOverEveryChunkSinceTheLast) {
  auto [tx, rx] = rt::mpsc::channel<PcmChunk>(64);
  auto level = audio::attach(std::move(tx));
  // Nine 120-sample chunks with different amplitudes: the level after the ninth covers all nine.
  double sum_sq = 0;
  for (int i = 1; i <= 9; ++i) {
    const auto value = static_cast<std::int16_t>(1000 * i);
    audio::forward_pcm(chunk(120, value, value));
    sum_sq += 120.0 * (value / 32768.0) * (value / 32768.0);
    if (i < 9) {
      EXPECT_FALSE(level.has_changed()) << "published after chunk " << i;
    }
  }
  ASSERT_TRUE(level.has_changed());
  EXPECT_NEAR(level.borrow_and_update(), std::sqrt(sum_sq / 1080.0), 1e-6);
  EXPECT_EQ(drain(rx).size(), 9u);

  // Full-scale negative samples give exactly 1.0, never more.
  for (int i = 0; i < 9; ++i) audio::forward_pcm(chunk(120, -32768, -32768));
  ASSERT_TRUE(level.has_changed());
  EXPECT_EQ(level.borrow_and_update(), 1.0f);
}

TEST_F(CompanionSinkTest, TrailingOddByteIsForwardedButNotCountedAsASample) {
  auto [tx, rx] = rt::mpsc::channel<PcmChunk>(64);
  auto level = audio::attach(std::move(tx));
  // 1023 samples and one odd byte: one short of a level.
  PcmChunk odd = chunk(1023, 16384, 16384);
  odd.push_back(0x7F);
  audio::forward_pcm(odd);
  EXPECT_FALSE(level.has_changed());
  audio::forward_pcm(chunk(1, 16384, 16384));
  EXPECT_TRUE(level.has_changed());
  const auto got = drain(rx);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].size(), 2047u);
}

TEST_F(CompanionSinkTest, FullOrAbandonedSessionChannelDropsChunksWithoutWaiting) {
  auto [tx, rx] = rt::mpsc::channel<PcmChunk>(2);
  auto level = audio::attach(std::move(tx));
  for (int i = 0; i < 5; ++i) audio::forward_pcm(chunk(120, 0, static_cast<std::int16_t>(i)));
  const auto got = drain(rx);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(tag_of(got[1]), 1);

  rx.close();
  audio::forward_pcm(chunk(120, 0, 9));  // returns: the closed channel swallows it
  auto [next_tx, next_rx] = rt::mpsc::channel<PcmChunk>(4);
  auto next_level = audio::attach(std::move(next_tx));
  EXPECT_TRUE(drain(next_rx).empty());
}

TEST(CompanionCommands, BroadcastReachesEveryOpenLinkAndNoneOnceTheyAreGone) {
  audio::unregister_cmd_channel();
  EXPECT_FALSE(audio::broadcast(audio::TamiroCmd::AudioStop));
  {
    auto gatt = audio::register_cmd_channel();
    auto mouse = audio::register_cmd_channel();
    EXPECT_TRUE(audio::broadcast(audio::TamiroCmd::AudioStart));
    EXPECT_TRUE(audio::broadcast(audio::TamiroCmd::AudioStop));
    for (auto* rx : {&gatt, &mouse}) {
      EXPECT_EQ(rx->try_recv(), audio::TamiroCmd::AudioStart);
      EXPECT_EQ(rx->try_recv(), audio::TamiroCmd::AudioStop);
    }
    gatt.close();
    audio::unregister_cmd_channel();
    EXPECT_TRUE(audio::broadcast(audio::TamiroCmd::AudioStart));
    EXPECT_EQ(mouse.try_recv(), audio::TamiroCmd::AudioStart);
  }
  EXPECT_FALSE(audio::broadcast(audio::TamiroCmd::AudioStart));
}

}  // namespace
