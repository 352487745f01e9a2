#pragma once
// The four meeting overlays: the mini recorder, the highlight panel, the detection tip and the
// live caption strip. Each show places its window against the primary display (the monitor at
// the desktop's origin, else the first) and shows it; only the highlight panel takes the
// keyboard focus. Hides leave position and style alone. A missing window is no error.
#include <optional>
#include <string_view>

#include "app/platform/display.hpp"
#include "app/framework/app_handle.hpp"

namespace quorix_app::windows {

inline constexpr std::string_view kMeetingMini = "meeting-mini";
inline constexpr std::string_view kMeetingHighlight = "meeting-highlight";
inline constexpr std::string_view kMeetingDetectTip = "meeting-detect-tip";
inline constexpr std::string_view kMeetingLiveCaption = "meeting-live-caption";

// The logical top-left corner of an overlay on a monitor of that size (whole screen, scale
// applied); none for a label that is not one of the four.
std::optional<platform::Point> meeting_overlay_position(std::string_view label, const platform::Monitor& m);

void show_meeting_mini(const AppHandle& app);
void hide_meeting_mini(const AppHandle& app);
void show_meeting_highlight(const AppHandle& app);
void hide_meeting_highlight(const AppHandle& app);
void show_meeting_detect_tip(const AppHandle& app);
void hide_meeting_detect_tip(const AppHandle& app);
void show_meeting_live_caption(const AppHandle& app);
void hide_meeting_live_caption(const AppHandle& app);

}  // namespace quorix_app::windows
