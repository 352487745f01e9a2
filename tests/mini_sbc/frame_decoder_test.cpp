// The mSBC frame decoder against libsbc's frames: block count, the history it keeps across
// frames, and frames that end early.
#include <gtest/gtest.h>

#include <vector>

#include "mini_sbc/frame_decoder.hpp"
#include "tests/support/msbc_reference.hpp"

namespace {

using mini_sbc::FilterState;
using mini_sbc::FrameDecoder;

// The frame from its CRC byte on (what the decoder is given).
std::span<const std::uint8_t> body(const quorix_test::MsbcFrame& frame) {
  return std::span(frame).subspan(3);
}

// All samples of one frame, or the error that ended it.
std::expected<std::vector<std::int16_t>, mini_sbc::FrameDecodeError> decode(
    FilterState& state, std::span<const std::uint8_t> bytes) {
  auto decoder = FrameDecoder::new_skip_crc(mini_sbc::MSBC, state, mini_sbc::ByteInput(bytes));
  if (!decoder) return std::unexpected(decoder.error());
  std::vector<std::int16_t> out;
  for (;;) {
    auto block = decoder->next();
    if (!block) return std::unexpected(block.error());
    if (!*block) return out;
    out.insert(out.end(), (*block)->begin(), (*block)->end());
  }
}

class FrameDecoderTest : public ::testing::Test {
 protected:
  std::vector<quorix_test::MsbcFrame> frames_ = quorix_test::msbc_encode(quorix_test::sine_sweep(120 * 8));
};

TEST_F(FrameDecoderTest, FrameGives120SamplesAndMovesTheStepOnByFive) {
  FilterState state;
  for (std::size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    const std::size_t before = state.step;
    auto samples = decode(state, body(frames_[i]));
    ASSERT_TRUE(samples.has_value());
    EXPECT_EQ(samples->size(), 120u);
    EXPECT_EQ(state.step, (before + 5) % mini_sbc::FILTER_ORDER);
  }
}

TEST_F(FrameDecoderTest, CrcByteIsNotChecked) {
  FilterState as_sent, altered_state;
  auto altered = frames_[2];
  altered[3] ^= 0xFF;
  const auto expected = decode(as_sent, body(frames_[2]));
  const auto got = decode(altered_state, body(altered));
  ASSERT_TRUE(expected.has_value());
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, *expected);
  EXPECT_EQ(altered_state, as_sent);
}

TEST_F(FrameDecoderTest, HistoryCarriesAcrossFramesAndResetRestoresAFreshDecoder) {
  FilterState fresh;
  const auto from_zero = decode(fresh, body(frames_[4]));

  FilterState used;
  for (std::size_t i = 0; i < 4; ++i) ASSERT_TRUE(decode(used, body(frames_[i])).has_value());
  const auto after_history = decode(used, body(frames_[4]));
  ASSERT_TRUE(from_zero.has_value());
  ASSERT_TRUE(after_history.has_value());
  EXPECT_NE(*after_history, *from_zero);

  used.reset();
  const auto after_reset = decode(used, body(frames_[4]));
  ASSERT_TRUE(after_reset.has_value());
  EXPECT_EQ(*after_reset, *from_zero);
}

TEST_F(FrameDecoderTest, FrameCutShortFails) {
  const struct {
    const char* label;
    std::size_t bytes;
  } cases[] = {
      {"no CRC byte", 0},
      {"scale factors cut", 3},
      {"samples cut after the scale factors", 5},
      {"last sample byte missing", 53},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    FilterState state;
    const auto result = decode(state, body(frames_[3]).first(c.bytes));
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), mini_sbc::FrameDecodeError::ByteError);
    EXPECT_EQ(mini_sbc::to_string(result.error()), "ByteError");
  }
}

TEST(FrameDecoder, DecodesLibsbcFramesCloseToLibsbc) {
  const struct {
    const char* label;
    std::vector<std::int16_t> pcm;
  } cases[] = {
      {"sine sweep", quorix_test::sine_sweep(120 * 200)},
      {"white noise", quorix_test::white_noise(120 * 200)},
      {"loud sweep near full scale", quorix_test::sine_sweep(120 * 100, 32000.0)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const auto frames = quorix_test::msbc_encode(c.pcm);
    const auto reference = quorix_test::msbc_reference_decode(frames);
    FilterState state;
    std::vector<std::int16_t> ours;
    for (const auto& frame : frames) {
      auto samples = decode(state, body(frame));
      ASSERT_TRUE(samples.has_value());
      ours.insert(ours.end(), samples->begin(), samples->end());
    }
    EXPECT_GE(quorix_test::snr_db(reference, ours), 40.0);
  }
}

TEST(BitAllocation, StaysWithinTheBitpoolAnd16BitsPerSubband) {
  const struct {
    const char* label;
    mini_sbc::ScaleFactors sf;
  } cases[] = {
      {"silence", {0, 0, 0, 0, 0, 0, 0, 0}},           {"flat", {5, 5, 5, 5, 5, 5, 5, 5}},
      {"one loud subband", {15, 0, 0, 0, 0, 0, 0, 0}}, {"falling", {12, 10, 8, 6, 4, 2, 1, 0}},
      {"top subband only", {0, 0, 0, 0, 0, 0, 0, 15}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const auto bits = mini_sbc::calculate_bits(mini_sbc::MSBC, c.sf);
    int total = 0;
    for (auto b : bits) {
      EXPECT_LE(b, 16);
      total += b;
    }
    EXPECT_LE(total, mini_sbc::MSBC.bitpool);
  }
}

}  // namespace
