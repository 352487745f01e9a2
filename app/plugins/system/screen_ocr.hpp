#pragma once
// Reading the screen when a field cannot be read through accessibility: the text of the
// frontmost window in reading order with paragraph breaks, and a picture of the main display
// as Base64 PNG text for the meeting screenshots.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "app/platform/screen.hpp"
#include "app/platform/workspace.hpp"

namespace quorix_app::plugins::system::screen_ocr {

// One recognised line in image coordinates normalised to 0..1, origin at the bottom left.
struct OcrEntry {
  std::string text;
  double left = 0;
  double top = 0;  // bottom edge plus height
  double width = 0;
};

inline constexpr std::size_t kCaptureTextBudget = 2000;
inline constexpr std::size_t kShortestText = 2;
inline constexpr double kLeftColumnCentre = 0.35;
inline constexpr std::size_t kLeftColumnMinLines = 3;
inline constexpr double kParagraphGap = 0.04;

// The entry of one recogniser line, or none when its text is shorter than two bytes.
std::optional<OcrEntry> entry_of(const platform::TextObservation& observation);

// Left-column removal, top-first ordering, repeated-line removal and the join within
// `max_len` bytes.
std::string join_entries(std::vector<OcrEntry> entries, std::size_t max_len);

// What the screen reading is made of; a test may hand its own.
struct ScreenServices {
  std::shared_ptr<platform::Workspace> workspace;
  std::shared_ptr<platform::ScreenCapture> capture;
  platform::RecognitionLanguages languages = platform::RecognitionLanguages::EnglishAndSimplifiedChinese;
};
ScreenServices default_screen_services();

// What the screen is read in for a user whose main language is `primary_language` (its display
// name, as the configuration keeps it): English and the Chinese script of that language, or
// English alone. The user's own script is what their corrections are written in; each further
// script costs recognition time on every unsure line.
platform::RecognitionLanguages recognition_languages_for(std::string_view primary_language);

// The recognised text of an image, at most `max_len` bytes; the empty text when nothing was
// recognised, none when recognition is not possible. Blocking.
std::optional<std::string> ocr_image(
    const platform::Image& image, std::size_t max_len,
    platform::RecognitionLanguages languages = platform::RecognitionLanguages::EnglishAndSimplifiedChinese);

// The top-level window of the focused application; none when nothing has the focus.
std::optional<unsigned long> get_frontmost_window_id(platform::Workspace& workspace);

// The recognised text of the frontmost window, else why there is none (the session gives no
// window images: platform::kScreenCaptureUnavailable). Blocking: run it on a blocking thread.
std::expected<std::string, std::string> capture_and_ocr(
    const ScreenServices& services = default_screen_services());

struct EncodedPng {
  std::string base64;
  std::uint32_t width = 0, height = 0;
};

// Four bytes a pixel, rows without padding; `bgra` says the bytes are blue, green, red, alpha.
// Wider than `max_width`: scaled down to that width with a three-lobe Lanczos filter, the
// height keeping the proportion. None for a buffer too short for the size or an encoder error.
std::optional<EncodedPng> encode_pixels_to_png_base64(std::span<const std::uint8_t> pixels,
                                                      std::uint32_t width, std::uint32_t height,
                                                      std::uint32_t max_width, bool bgra);

// The main display as Base64 PNG text, at most `max_width` wide; none when it cannot be taken.
std::optional<EncodedPng> capture_full_screen_to_png_base64(std::uint32_t max_width);

// Resizes 8-bit RGBA pixels with a three-lobe Lanczos filter (separable, each channel alone).
std::vector<std::uint8_t> resize_lanczos3(std::span<const std::uint8_t> rgba, std::uint32_t width,
                                          std::uint32_t height, std::uint32_t new_width,
                                          std::uint32_t new_height);

// An 8-bit RGBA PNG file of the pixels; none when the encoder fails.
std::optional<std::string> encode_png_rgba(std::span<const std::uint8_t> rgba, std::uint32_t width,
                                           std::uint32_t height);

}  // namespace quorix_app::plugins::system::screen_ocr
