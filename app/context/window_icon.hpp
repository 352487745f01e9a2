#pragma once
// The application's icon: every window's, the status area's and the desktop entry's.
#include <cstdint>
#include <span>
#include <string_view>

namespace quorix_app::context {

inline constexpr int kWindowIconSize = 32;  // pixels, square

// The icon as a PNG file, built into the program.
std::string_view default_window_icon_png();
// The same icon as 8-bit RGBA rows, top to bottom (the context's default window icon).
std::span<const std::uint8_t, kWindowIconSize * kWindowIconSize * 4> default_window_icon_rgba();

}  // namespace quorix_app::context
