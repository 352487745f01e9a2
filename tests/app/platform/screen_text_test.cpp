// Window images and text recognition of the rig's GTK window showing an English line, a
// Simplified Chinese one and a Traditional Chinese one.
#include <algorithm>

#include <gtest/gtest.h>

#include "app/platform/screen.hpp"
#include "tests/support/desktop_rig.hpp"

namespace quorix_app::platform {
namespace {

using quorix_test::DesktopRig;

std::string without_spaces(std::string text) {
  text.erase(std::remove(text.begin(), text.end(), ' '), text.end());
  return text;
}

class ScreenTextTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    rig_ = std::make_unique<DesktopRig>(
        DesktopRig::Options::window({"Quorix reads this line", "语音输入很方便", "繁體中文聽寫與輸入"}));
  }
  static void TearDownTestSuite() { rig_.reset(); }
  static inline std::unique_ptr<DesktopRig> rig_;
};

TEST_F(ScreenTextTest, RecogniserReadsTheEnglishAndTheChineseLineOfTheWindow) {
  auto screen = default_screen_capture();
  auto image = screen->window_image(rig_->field_window());
  ASSERT_TRUE(image) << image.error();
  EXPECT_EQ(image->bgra.size(), size_t(image->width) * image->height * 4);
  EXPECT_GE(image->width, 400u);
  auto recogniser = shared_text_recognizer();
  ASSERT_TRUE(recogniser) << recogniser.error();
  auto lines = (*recogniser)->recognize(*image);
  ASSERT_TRUE(lines) << lines.error();
  std::string all;
  for (const auto& line : *lines) all += line.text + "\n";
  auto english = std::find_if(lines->begin(), lines->end(), [](const auto& l) {
    return l.text.find("Quorix reads this line") != std::string::npos;
  });
  auto chinese = std::find_if(lines->begin(), lines->end(), [](const auto& l) {
    return without_spaces(l.text).find("语音输入很方便") != std::string::npos;
  });
  ASSERT_NE(english, lines->end()) << all;
  ASSERT_NE(chinese, lines->end()) << all;
  // Boxes are normalised with the origin at the bottom left: the first line sits above the second.
  EXPECT_GT(english->bottom, chinese->bottom);
  for (const auto& line : {*english, *chinese}) {
    SCOPED_TRACE(line.text);
    EXPECT_GT(line.confidence, 0.5f);
    EXPECT_GE(line.left, 0.0);
    EXPECT_LE(line.left + line.width, 1.0);
    EXPECT_GT(line.height, 0.0);
    EXPECT_LE(line.bottom + line.height, 1.0);
  }
  // The same recogniser again: started once, reused.
  auto again = shared_text_recognizer();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->get(), recogniser->get());
}

// Each language set reads English and its own script.
TEST_F(ScreenTextTest, EachLanguageSetReadsItsOwnChineseScript) {
  const struct {
    const char* label;
    RecognitionLanguages languages;
    const char* chinese;  // the Chinese line it must read; empty: English alone
  } cases[] = {
      {"English", RecognitionLanguages::English, ""},
      {"English and Simplified Chinese", RecognitionLanguages::EnglishAndSimplifiedChinese, "语音输入很方便"},
      {"English and Traditional Chinese", RecognitionLanguages::EnglishAndTraditionalChinese,
       "繁體中文聽寫與輸入"},
  };
  auto image = default_screen_capture()->window_image(rig_->field_window());
  ASSERT_TRUE(image) << image.error();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto recogniser = shared_text_recognizer(c.languages);
    ASSERT_TRUE(recogniser) << recogniser.error();
    auto lines = (*recogniser)->recognize(*image);
    ASSERT_TRUE(lines) << lines.error();
    std::string all;
    for (const auto& line : *lines) all += without_spaces(line.text) + "\n";
    EXPECT_NE(all.find("Quorixreadsthisline"), std::string::npos) << all;
    if (*c.chinese) EXPECT_NE(all.find(c.chinese), std::string::npos) << all;
  }
}

TEST_F(ScreenTextTest, ScreenRegionIsClippedToTheScreen) {
  auto screen = default_screen_capture();
  auto region = screen->screen_image({1800, 1000, 400, 400});
  ASSERT_TRUE(region) << region.error();
  EXPECT_EQ(region->width, 120u);
  EXPECT_EQ(region->height, 80u);
  auto outside = screen->screen_image({3000, 3000, 10, 10});
  ASSERT_FALSE(outside);
  EXPECT_EQ(outside.error(), "empty region");
  auto gone = screen->window_image(0x7fffffff);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error(), "no such window");
}

}  // namespace
}  // namespace quorix_app::platform

// Tesseract 5.3 loses the word lists it loads for chi_sim inside its own loader (nothing of
// ours holds them), so the leak checker at exit names only these two library frames.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:tesseract::DawgLoader::Load\nleak:tesseract::SquishedDawg::read_squished_dawg\n";
}
