#pragma once
// The longest texts the stores keep where nothing else bounds them. A page can send a text of
// any length; one that no person would type is refused with a clear error instead of growing
// the database and every prompt it is copied into.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "core/text/utf8.hpp"

namespace quorix_app::commands {

inline constexpr std::size_t kMaxDictionaryTermChars = 256;
inline constexpr std::size_t kMaxMeetingTitleChars = 500;

// "<what> longer than <max> characters" when `text` has more than `max` code points.
inline std::optional<std::string> too_long(std::string_view what, std::string_view text, std::size_t max) {
  // Bytes bound code points from above: most texts are settled without counting.
  if (text.size() <= max || quorix_core::text::count_code_points(text) <= max) return std::nullopt;
  return fmt::format("{} longer than {} characters", what, max);
}

}  // namespace quorix_app::commands
