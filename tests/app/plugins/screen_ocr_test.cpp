// Screen text: the ordering and joining of recognised lines, the PNG text of screen pictures,
// and the real recogniser reading a window of the desktop rig.
#include <png.h>

#include <gtest/gtest.h>

#include "app/plugins/system/screen_ocr.hpp"
#include "core/text/base64.hpp"
#include "tests/support/desktop_rig.hpp"

namespace quorix_app::plugins::system::screen_ocr {
namespace {

using quorix_test::DesktopRig;

OcrEntry line(std::string text, double top, double left = 0.4, double width = 0.4) {
  return OcrEntry{std::move(text), left, top, width};
}

TEST(ScreenOcrJoin, LinesAreOrderedSeparatedAndCutAsReadingNeeds) {
  struct Case {
    std::string label;
    std::vector<OcrEntry> entries;
    std::size_t budget;
    std::string want;
  };
  // Three sidebar lines (centres at 0.1) beside the main column.
  auto sidebar = [](int n) {
    std::vector<OcrEntry> out;
    for (int i = 0; i < n; ++i) out.push_back(line("side" + std::to_string(i), 0.9 - i * 0.01, 0.0, 0.2));
    return out;
  };
  auto main_column = [](int n) {
    std::vector<OcrEntry> out;
    for (int i = 0; i < n; ++i) out.push_back(line("main" + std::to_string(i), 0.895 - i * 0.01));
    return out;
  };
  auto concat = [](std::vector<OcrEntry> a, const std::vector<OcrEntry>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  const std::vector<Case> cases{
      {"three sidebar lines beside three main lines: the sidebar goes", concat(sidebar(3), main_column(3)),
       2000, "main0\nmain1\nmain2"},
      {"two sidebar lines stay", concat(sidebar(2), main_column(3)), 2000,
       "side0\nmain0\nside1\nmain1\nmain2"},
      {"a sidebar beside only two main lines stays", concat(sidebar(3), main_column(2)), 2000,
       "side0\nmain0\nside1\nmain1\nside2"},
      // A line whose centre is exactly at the threshold is not in the left column.
      {"centre at 0.35 is main text",
       {line("a1", 0.9, 0.0, 0.2), line("a2", 0.8, 0.0, 0.2), line("a3", 0.7, 0.0, 0.2),
        line("edge", 0.6, 0.25, 0.2), line("m1", 0.5), line("m2", 0.4)},
       2000,
       "edge\n\nm1\n\nm2"},
      {"tops 0.03 apart join with one line feed, 0.05 with two",
       {line("third", 0.42), line("first", 0.5), line("second", 0.47)},
       2000,
       "first\nsecond\n\nthird"},
      {"equal tops keep the recognition order",
       {line("left part", 0.5), line("right part", 0.5)},
       2000,
       "left part\nright part"},
      {"a line repeated right after itself appears once; apart it stays",
       {line("echo", 0.9), line("echo", 0.89), line("between", 0.88), line("echo", 0.87)},
       2000,
       "echo\nbetween\necho"},
      // The second line needs 5 + 5 + 2 = 12 bytes and fits; the third would need 11 + 1 + 2.
      {"the budget keeps two bytes for the separator",
       {line("aaaaa", 0.9), line("bbbbb", 0.89), line("c", 0.88)},
       12,
       "aaaaa\nbbbbb"},
      {"a later shorter line is not tried after one that did not fit",
       {line("aaaaa", 0.9), line("bbbbbbbbbb", 0.89), line("cc", 0.88)},
       12,
       "aaaaa"},
      {"no lines give the empty text", {}, 2000, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(join_entries(c.entries, c.budget), c.want);
  }
}

TEST(ScreenOcrJoin, RecognisedLinesShorterThanTwoBytesAreDropped) {
  struct Case {
    std::string text;
    bool kept;
  };
  const Case cases[] = {{"", false}, {"a", false}, {"ab", true}, {"字", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    platform::TextObservation o{c.text, 0.9f, 0.1, 0.5, 0.3, 0.05};
    auto entry = entry_of(o);
    ASSERT_EQ(entry.has_value(), c.kept);
    if (!entry) continue;
    EXPECT_EQ(entry->text, c.text);
    EXPECT_DOUBLE_EQ(entry->top, 0.55);
    EXPECT_DOUBLE_EQ(entry->left, 0.1);
    EXPECT_DOUBLE_EQ(entry->width, 0.3);
  }
  // Bytes that are not UTF-8 come out replaced, never passed on.
  auto broken = entry_of(platform::TextObservation{"ok\xff", 1.0f, 0, 0, 1, 1});
  ASSERT_TRUE(broken);
  EXPECT_EQ(broken->text, "ok\xEF\xBF\xBD");
}

// The decoded PNG: its size and its pixels in red, green, blue, alpha order.
struct Decoded {
  std::uint32_t width = 0, height = 0;
  std::vector<std::uint8_t> rgba;
};

std::optional<Decoded> decode(const EncodedPng& encoded) {
  std::string bytes;
  if (!quorix_core::text::decode_base64(encoded.base64, bytes)) return std::nullopt;
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, bytes.data(), bytes.size())) return std::nullopt;
  image.format = PNG_FORMAT_RGBA;
  Decoded out{image.width, image.height, std::vector<std::uint8_t>(PNG_IMAGE_SIZE(image))};
  if (!png_image_finish_read(&image, nullptr, out.rgba.data(), 0, nullptr)) return std::nullopt;
  return out;
}

// Left half one colour, right half another, given as blue, green, red, alpha.
std::vector<std::uint8_t> halves(std::uint32_t w, std::uint32_t h) {
  std::vector<std::uint8_t> px(std::size_t(w) * h * 4);
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x) {
      auto* p = &px[(std::size_t(y) * w + x) * 4];
      if (x < w / 2) {
        p[0] = 10, p[1] = 20, p[2] = 200, p[3] = 255;  // red-ish
      } else {
        p[0] = 220, p[1] = 30, p[2] = 5, p[3] = 255;  // blue-ish
      }
    }
  return px;
}

TEST(ScreenOcrPng, WideScreensAreScaledToTheLimitAndKeepTheirColours) {
  struct Case {
    std::uint32_t width, height, max_width, want_width, want_height;
  };
  const Case cases[] = {{3200, 1800, 1600, 1600, 900},
                        {1200, 1800, 1600, 1200, 1800},
                        {1600, 900, 1600, 1600, 900},
                        // 3 × (2 / 4) = 1.5 rounds away from zero.
                        {4, 3, 2, 2, 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height) + " max " +
                 std::to_string(c.max_width));
    auto pixels = halves(c.width, c.height);
    auto encoded = encode_pixels_to_png_base64(pixels, c.width, c.height, c.max_width, true);
    ASSERT_TRUE(encoded);
    EXPECT_EQ(encoded->width, c.want_width);
    EXPECT_EQ(encoded->height, c.want_height);
    auto png = decode(*encoded);
    ASSERT_TRUE(png);
    EXPECT_EQ(png->width, c.want_width);
    EXPECT_EQ(png->height, c.want_height);
    if (c.want_width < 100) continue;
    // Far from the colour edge both halves keep their colour, now in red-first order.
    const std::size_t row = std::size_t(png->width) * 4;
    const std::size_t mid_row = std::size_t(png->height / 2) * row;
    const std::uint8_t* left = &png->rgba[mid_row];
    const std::uint8_t* right = &png->rgba[mid_row + row - 4];
    EXPECT_EQ((std::vector<int>{left[0], left[1], left[2], left[3]}), (std::vector<int>{200, 20, 10, 255}));
    EXPECT_EQ((std::vector<int>{right[0], right[1], right[2], right[3]}),
              (std::vector<int>{5, 30, 220, 255}));
  }
}

TEST(ScreenOcrPng, PixelsInRedFirstOrderGoInUnswapped) {
  std::vector<std::uint8_t> pixels{1, 2, 3, 4, 5, 6, 7, 8};
  auto encoded = encode_pixels_to_png_base64(pixels, 2, 1, 100, false);
  ASSERT_TRUE(encoded);
  auto png = decode(*encoded);
  ASSERT_TRUE(png);
  EXPECT_EQ(png->rgba, pixels);
}

TEST(ScreenOcrPng, BuffersThatDoNotHoldTheSizeGiveNothing) {
  struct Case {
    std::string label;
    std::size_t bytes;
    std::uint32_t width, height;
  };
  const Case cases[] = {
      {"one byte short", 10 * 4 * 10 - 1, 10, 10},
      {"empty", 0, 10, 10},
      {"a size whose byte count overflows", 64, 0xffffffffu, 0xffffffffu},
      {"no pixels at all makes no PNG", 0, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    std::vector<std::uint8_t> pixels(c.bytes, 0x80);
    EXPECT_FALSE(encode_pixels_to_png_base64(pixels, c.width, c.height, 1600, true));
  }
  // Extra bytes after the picture are ignored.
  std::vector<std::uint8_t> longer(2 * 2 * 4 + 7, 0x40);
  auto encoded = encode_pixels_to_png_base64(longer, 2, 2, 1600, false);
  ASSERT_TRUE(encoded);
  EXPECT_EQ(encoded->width, 2u);
}

class ScreenOcrRig : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    rig_ = std::make_unique<DesktopRig>(DesktopRig::Options::window(
        {"Meeting notes for Friday", "Send the report to Anna", "语音输入很方便"}));
  }
  static void TearDownTestSuite() { rig_.reset(); }
  static inline std::unique_ptr<DesktopRig> rig_;
};

TEST_F(ScreenOcrRig, FrontmostWindowIsReadTopToBottom) {
  rig_->focus_field_window();
  auto text = capture_and_ocr();
  ASSERT_TRUE(text);
  const auto first = text->find("Meeting notes for Friday");
  const auto second = text->find("Send the report to Anna");
  ASSERT_NE(first, std::string::npos) << *text;
  ASSERT_NE(second, std::string::npos) << *text;
  EXPECT_LT(first, second);
  EXPECT_LE(text->size(), kCaptureTextBudget);
}

TEST_F(ScreenOcrRig, NothingInFrontGivesNoText) {
  rig_->focus_root();
  EXPECT_FALSE(capture_and_ocr());
  rig_->focus_field_window();
}

TEST_F(ScreenOcrRig, BlankImageGivesTheEmptyTextAndASmallBudgetCutsTheLines) {
  platform::Image blank{300, 100, std::vector<std::uint8_t>(300 * 100 * 4, 0xff)};
  auto none = ocr_image(blank, 2000);
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, "");

  auto window = platform::default_screen_capture()->window_image(rig_->field_window());
  ASSERT_TRUE(window) << window.error();
  auto first_only = ocr_image(*window, std::string("Meeting notes for Friday").size() + 2);
  ASSERT_TRUE(first_only);
  EXPECT_EQ(*first_only, "Meeting notes for Friday");
}

TEST_F(ScreenOcrRig, FullScreenIsScaledToTheLimit) {
  auto shot = capture_full_screen_to_png_base64(1600);
  ASSERT_TRUE(shot);
  EXPECT_EQ(shot->width, 1600u);
  EXPECT_EQ(shot->height, 900u);  // 1920x1080 scaled
  auto png = decode(*shot);
  ASSERT_TRUE(png);
  EXPECT_EQ(png->width, 1600u);
}

}  // namespace
}  // namespace quorix_app::plugins::system::screen_ocr
