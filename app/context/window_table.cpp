#include "app/context/window_table.hpp"

namespace quorix_app::context {
namespace {

constexpr Rgba kClear{0, 0, 0, 0};

// The overlay windows share their frameless, transparent, floating look; the flags that
// differ are set per row.
constexpr WindowSpec overlay(std::string_view label, std::string_view route, std::string_view title, double w,
                             double h, bool focus, bool resizable, bool shadow) {
  WindowSpec s;
  s.label = label;
  s.route = route;
  s.title = title;
  s.width = w;
  s.height = h;
  s.decorations = false;
  s.transparent = true;
  s.background_color = kClear;
  s.always_on_top = true;
  s.skip_taskbar = true;
  s.focus = focus;
  s.resizable = resizable;
  s.shadow = shadow;
  s.type = WindowType::Utility;
  return s;
}

constexpr WindowSpec hub() {
  WindowSpec s;
  s.label = "hub";
  s.route = "/";
  s.title = "";
  s.width = 1200;
  s.height = 812;
  s.min_width = 960;
  s.min_height = 640;
  s.title_bar_style = TitleBarStyle::Overlay;
  return s;
}

constexpr WindowSpec avatar() {
  WindowSpec s = overlay("avatar-window", "/#/avatar", "Quorix Avatar", 360, 520, false, true, false);
  // Off every screen until the assistant places it.
  s.x = -10000;
  s.y = -10000;
  return s;
}

// A short notice that comes and goes by itself.
constexpr WindowSpec detect_tip() {
  WindowSpec s = overlay("meeting-detect-tip", "/#/meetings/detect-tip", "Quorix Meeting Detect", 360, 120,
                         false, false, true);
  s.type = WindowType::Notification;
  return s;
}

constexpr std::array<WindowSpec, kWindowCount> kWindows{
    hub(),
    overlay("floating-bar", "/#/floating-bar", "Quorix Status", 280, 90, false, true, false),
    overlay("card-window", "/#/card", "Quorix Card", 320, 280, false, false, false),
    avatar(),
    overlay("meeting-mini", "/#/meetings/mini", "Quorix Meeting Mini", 360, 104, false, false, false),
    overlay("meeting-highlight", "/#/meetings/highlight", "Quorix Meeting Highlights", 340, 380, true, false,
            true),
    overlay("meeting-live-caption", "/#/meetings/live-caption", "Quorix Live Caption", 680, 56, false, false,
            false),
    detect_tip(),
};

}  // namespace

std::span<const WindowSpec, kWindowCount> window_table() { return kWindows; }

const WindowSpec* find_window(std::string_view label) {
  for (const auto& w : kWindows)
    if (w.label == label) return &w;
  return nullptr;
}

}  // namespace quorix_app::context
