#pragma once
// Whole-screen pictures as PNG: scaling down to a width, PNG encoding and the Base64 text the
// front-end and the meeting screenshots use.
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "app/platform/display.hpp"
#include "app/platform/screen.hpp"

namespace quorix_app::platform {

// The image scaled down in proportion to at most `max_width` pixels wide (each target pixel the
// average of the source pixels it covers); a narrower image is returned unchanged.
Image scale_to_width(const Image& image, std::uint32_t max_width);

// Four bytes a pixel, rows without padding, as an 8-bit RGBA PNG file; `bgra` says the bytes
// are blue, green, red, alpha. An error text for a buffer too short for the size or when the
// encoder fails.
std::expected<std::string, std::string> encode_png_pixels(std::span<const std::uint8_t> pixels,
                                                          std::uint32_t width, std::uint32_t height,
                                                          bool bgra);

// The image as PNG bytes (8-bit RGBA); an error text when the encoder fails.
std::expected<std::string, std::string> encode_png(const Image& image);

// The monitor at the desktop's origin (the primary display), else the first; none without any.
std::optional<Monitor> main_monitor(DisplayProvider& displays);

// The whole main display as a PNG at most `max_width` pixels wide, in Base64; none when there
// is no display or the capture fails.
std::optional<std::string> capture_full_screen_to_png_base64(ScreenCapture& screen, DisplayProvider& displays,
                                                             std::uint32_t max_width);

}  // namespace quorix_app::platform
