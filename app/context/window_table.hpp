#pragma once
// The application's identity and its eight windows, fixed at build time. The host builds
// every window from these rows, in this order, hidden, before the setup step runs; every
// other part of the system addresses a window by its label.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace quorix_app::context {

struct Identity {
  std::string_view product_name;
  std::string_view version;
  std::string_view identifier;
  // Not set: the host's default executable name applies.
  std::optional<std::string_view> main_binary_name;
};

inline constexpr Identity kIdentity{"Quorix", "0.3.26", "com.quorix.desktop", std::nullopt};

struct Rgba {
  std::uint8_t r = 0, g = 0, b = 0, a = 0;
  bool operator==(const Rgba&) const = default;
};

enum class TitleBarStyle { Standard, Transparent, Overlay };

// What the window is to a window manager (_NET_WM_WINDOW_TYPE on X11): the overlays float over
// the user's work and are neither placed nor listed as application windows.
enum class WindowType { Normal, Utility, Notification };

// One window. Every field is written out, the host's defaults included, so that the
// table alone says how each window starts.
struct WindowSpec {
  std::string_view label;
  std::string_view route;  // a page of the embedded front-end; the router reads the part after "#"
  std::string_view title;
  double width = 0, height = 0;  // initial inner size, logical pixels
  std::optional<double> min_width, min_height;
  std::optional<double> x, y;  // absent: the system places the window
  bool create_at_startup = true;
  bool visible = false;
  bool decorations = true;
  bool transparent = false;
  std::optional<Rgba> background_color;
  bool always_on_top = false;
  bool skip_taskbar = false;
  bool focus = true;
  bool resizable = true;
  bool shadow = true;
  TitleBarStyle title_bar_style = TitleBarStyle::Standard;
  WindowType type = WindowType::Normal;
  // Settings shared by every window of the table.
  bool center = false;
  bool fullscreen = false;
  bool maximized = false;
  std::optional<double> max_width, max_height;
  bool maximizable = true;
  bool minimizable = true;
  bool closable = true;
  bool focusable = true;
  bool accept_first_mouse = false;
  bool always_on_bottom = false;
  bool visible_on_all_workspaces = false;
  bool content_protected = false;
  bool hidden_title = false;
  bool drag_drop_enabled = true;  // dropped files reach the page as events
};

inline constexpr std::size_t kWindowCount = 8;

// The eight windows in creation order.
std::span<const WindowSpec, kWindowCount> window_table();

// The row with this exact label, or null.
const WindowSpec* find_window(std::string_view label);

}  // namespace quorix_app::context
