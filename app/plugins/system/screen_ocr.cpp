#include "app/plugins/system/screen_ocr.hpp"

#include <algorithm>
#include <cmath>

#include "core/runtime/logging.hpp"
#include "core/text/utf8.hpp"

namespace quorix_app::plugins::system::screen_ocr {
namespace {

namespace log = quorix_core::runtime::log;
constexpr std::string_view kScreenOcrLog = "quorix_app::plugins::system::screen_ocr";

bool in_left_column(const OcrEntry& e) { return e.left + e.width * 0.5 < kLeftColumnCentre; }

}  // namespace

std::optional<OcrEntry> entry_of(const platform::TextObservation& observation) {
  std::string text = quorix_core::text::from_utf8_lossy(observation.text);
  if (text.size() < kShortestText) return std::nullopt;
  return OcrEntry{std::move(text), observation.left, observation.bottom + observation.height,
                  observation.width};
}

std::string join_entries(std::vector<OcrEntry> entries, std::size_t max_len) {
  // A sidebar beside the main text: dropped only when both columns are substantial, so a
  // short indented block or a lone label on the left stays.
  const auto left = static_cast<std::size_t>(std::count_if(entries.begin(), entries.end(), in_left_column));
  if (left >= kLeftColumnMinLines && entries.size() - left >= kLeftColumnMinLines)
    std::erase_if(entries, in_left_column);

  std::stable_sort(entries.begin(), entries.end(),
                   [](const OcrEntry& a, const OcrEntry& b) { return a.top > b.top; });
  auto repeated = std::unique(entries.begin(), entries.end(),
                              [](const OcrEntry& a, const OcrEntry& b) { return a.text == b.text; });
  entries.erase(repeated, entries.end());

  std::string out;
  const OcrEntry* previous = nullptr;
  for (const auto& entry : entries) {
    // Two bytes are kept in hand for the separator, whichever one it turns out to be.
    if (out.size() + entry.text.size() + 2 > max_len) break;
    if (previous) out += std::abs(previous->top - entry.top) > kParagraphGap ? "\n\n" : "\n";
    out += entry.text;
    previous = &entry;
  }
  return out;
}

ScreenServices default_screen_services() {
  return ScreenServices{platform::default_workspace(), platform::default_screen_capture()};
}

platform::RecognitionLanguages recognition_languages_for(std::string_view primary_language) {
  using platform::RecognitionLanguages;
  if (primary_language == "English") return RecognitionLanguages::English;
  if (primary_language == "繁體中文") return RecognitionLanguages::EnglishAndTraditionalChinese;
  // Simplified Chinese, and the languages no installed data reads, keep the reading the screen
  // always had.
  return RecognitionLanguages::EnglishAndSimplifiedChinese;
}

std::optional<std::string> ocr_image(const platform::Image& image, std::size_t max_len,
                                     platform::RecognitionLanguages languages) {
  auto recognizer = platform::shared_text_recognizer(languages);
  if (!recognizer) {
    log::warn(kScreenOcrLog, "[screen_ocr] text recognizer not available: {}", recognizer.error());
    return std::nullopt;
  }
  auto lines = (*recognizer)->recognize(image);
  if (!lines) {
    log::warn(kScreenOcrLog, "[screen_ocr] text recognition failed: {}", lines.error());
    return std::nullopt;
  }
  std::vector<OcrEntry> entries;
  entries.reserve(lines->size());
  for (const auto& line : *lines)
    if (auto entry = entry_of(line)) entries.push_back(std::move(*entry));
  return join_entries(std::move(entries), max_len);
}

std::optional<unsigned long> get_frontmost_window_id(platform::Workspace& workspace) {
  auto front = workspace.frontmost_app();
  if (!front || !*front || (*front)->window == 0) return std::nullopt;
  return (*front)->window;
}

std::expected<std::string, std::string> capture_and_ocr(const ScreenServices& services) {
  if (!services.capture->available())
    return std::unexpected(std::string(platform::kScreenCaptureUnavailable));
  auto window = get_frontmost_window_id(*services.workspace);
  if (!window) return std::unexpected(std::string("no window in front"));
  auto image = services.capture->window_image(*window);
  if (!image) {
    log::warn(kScreenOcrLog, "[screen_ocr] window image not available: {}", image.error());
    return std::unexpected(image.error());
  }
  auto text = ocr_image(*image, kCaptureTextBudget, services.languages);
  if (!text) return std::unexpected(std::string("text recognition is not available"));
  return *text;
}

std::optional<EncodedPng> capture_full_screen_to_png_base64(std::uint32_t max_width) {
  auto display = platform::default_display_provider();
  auto monitors = display->monitors();
  std::expected<platform::Image, std::string> image = std::unexpected(std::string("no monitor"));
  if (monitors && !monitors->empty())
    image = platform::default_screen_capture()->screen_image(monitors->front().frame);
  if (!image) {
    log::warn(kScreenOcrLog, "[screen_ocr] full-screen capture returned null: {}", image.error());
    return std::nullopt;
  }
  if (image->width == 0 || image->height == 0) return std::nullopt;
  return encode_pixels_to_png_base64(image->bgra, image->width, image->height, max_width, true);
}

}  // namespace quorix_app::plugins::system::screen_ocr
