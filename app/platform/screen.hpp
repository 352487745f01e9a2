#pragma once
// Pictures of the screen and the text in them.
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app/platform/display.hpp"

namespace quorix_app::platform {

// What window and screen images answer in a session that offers no capture without asking the
// user each time (Wayland): callers pass it on, and work from the accessibility bus alone.
inline constexpr std::string_view kScreenCaptureUnavailable = "screen capture unavailable in this session";

// 4 bytes per pixel in blue, green, red, alpha order, rows without padding.
struct Image {
  std::uint32_t width = 0, height = 0;
  std::vector<std::uint8_t> bgra;
};

class ScreenCapture {
 public:
  virtual ~ScreenCapture() = default;
  // False where the session gives no image without asking the user; every image call then
  // answers kScreenCaptureUnavailable.
  virtual bool available() const { return true; }
  // The window's own contents (parts covered by other windows may be missing).
  virtual std::expected<Image, std::string> window_image(unsigned long window) = 0;
  // A region of the whole screen, in physical pixels; clipped to the screen.
  virtual std::expected<Image, std::string> screen_image(const Rect& region) = 0;
};

// X11 where DISPLAY is set; otherwise every call answers kDesktopNotAvailable (keys.hpp).
std::shared_ptr<ScreenCapture> default_screen_capture();

// One recognised line. The box is in image coordinates normalised to 0..1 with the origin at
// the bottom left, as the context code expects.
struct TextObservation {
  std::string text;
  float confidence = 0;  // 0..1
  double left = 0, bottom = 0, width = 0, height = 0;
};

class TextRecognizer {
 public:
  virtual ~TextRecognizer() = default;
  // Lines in reading order. Safe from several threads (calls take turns).
  virtual std::expected<std::vector<TextObservation>, std::string> recognize(const Image& image) = 0;
};

// What a recogniser reads: English alone, or English and one of the Chinese scripts.
enum class RecognitionLanguages { English, EnglishAndSimplifiedChinese, EnglishAndTraditionalChinese };

// The recogniser for `languages`, started on first use (it takes a few hundred milliseconds)
// and kept for the process. An error when its language data is missing.
std::expected<std::shared_ptr<TextRecognizer>, std::string> shared_text_recognizer(
    RecognitionLanguages languages = RecognitionLanguages::EnglishAndSimplifiedChinese);

}  // namespace quorix_app::platform
