#include "app/framework/meeting_windows.hpp"

#include "app/framework/window_host.hpp"
#include "app/framework/windows.hpp"

namespace quorix_app::windows {

namespace {

// The monitor at (0, 0), else the first; none when the list is unavailable or empty.
std::optional<platform::Monitor> reference_monitor(const AppHandle& app) {
  if (!app.displays) return std::nullopt;
  auto monitors = app.displays->monitors();
  if (!monitors || monitors->empty()) return std::nullopt;
  for (const auto& m : *monitors)
    if (m.frame.x == 0 && m.frame.y == 0) return m;
  return monitors->front();
}

void show_overlay(const AppHandle& app, std::string_view label, bool no_activate, bool focus) {
  if (!app.windows || !app.windows->get(label)) return;
  if (auto m = reference_monitor(app)) {
    if (auto p = meeting_overlay_position(label, *m)) app.windows->set_position(label, p->x, p->y);
  }
  if (no_activate) apply_no_activate_style(label);
  app.windows->show(label);
  if (focus) app.windows->focus(label);
}

void hide_overlay(const AppHandle& app, std::string_view label) {
  if (app.windows) app.windows->hide(label);
}

}  // namespace

std::optional<platform::Point> meeting_overlay_position(std::string_view label, const platform::Monitor& m) {
  const double scale = m.scale > 0 ? m.scale : 1.0;
  const double w = m.frame.width / scale;
  const double h = m.frame.height / scale;
  if (label == kMeetingMini) return platform::Point{w - 360 - 20 + 28, h - 104 - 20 - 30 + 28};
  if (label == kMeetingHighlight) {
    double x = w - 340 - 20 + 20;
    if (x < 0) x = 20;
    return platform::Point{x, h - 56 - 20 - 30 - 380 - 8};
  }
  if (label == kMeetingDetectTip) return platform::Point{w - 360 - 20, 60};
  if (label == kMeetingLiveCaption) return platform::Point{(w - 680) * 0.5, 40};
  return std::nullopt;
}

void show_meeting_mini(const AppHandle& app) { show_overlay(app, kMeetingMini, true, false); }
void hide_meeting_mini(const AppHandle& app) { hide_overlay(app, kMeetingMini); }
void show_meeting_highlight(const AppHandle& app) { show_overlay(app, kMeetingHighlight, false, true); }
void hide_meeting_highlight(const AppHandle& app) { hide_overlay(app, kMeetingHighlight); }
void show_meeting_detect_tip(const AppHandle& app) { show_overlay(app, kMeetingDetectTip, true, false); }
void hide_meeting_detect_tip(const AppHandle& app) { hide_overlay(app, kMeetingDetectTip); }
void show_meeting_live_caption(const AppHandle& app) { show_overlay(app, kMeetingLiveCaption, true, false); }
void hide_meeting_live_caption(const AppHandle& app) { hide_overlay(app, kMeetingLiveCaption); }

}  // namespace quorix_app::windows
