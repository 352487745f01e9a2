#pragma once
// Showing, hiding, sizing and placing the hub, the floating bar, the card window and the
// avatar window, and the remembered avatar position in window_positions.json.
#include <filesystem>
#include <functional>
#include <string>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "app/framework/app_handle.hpp"
#include "app/platform/display.hpp"

namespace quorix_app::windows {

inline constexpr std::string_view kHub = "hub";
inline constexpr std::string_view kFloatingBar = "floating-bar";
inline constexpr std::string_view kCardWindow = "card-window";
inline constexpr std::string_view kAvatarWindow = "avatar-window";

inline constexpr double kBarWidth = 280, kBarHeight = 90;
inline constexpr double kBottomGap = 6;
inline constexpr double kAvatarWidth = 360, kAvatarHeight = 520;
inline constexpr double kAvatarRightMargin = 24;
inline constexpr double kAvatarBarGap = 8;

// The monitor under the pointer, else the first; none without monitors.
std::optional<platform::Monitor> monitor_under(const std::vector<platform::Monitor>& monitors,
                                               platform::Point cursor);
// Logical position of a width x height window centred 6 px above the bottom of the work area.
platform::Point bottom_center_of(const platform::Monitor& m, double width, double height);
// Logical position of the avatar window by default: bottom right, above the floating bar.
platform::Point avatar_default_of(const platform::Monitor& m);

// The title a window shows for its page's title: the page's own, unless it is empty or could
// show where the page comes from (an address, which carries the bridge's token); then
// `fallback` (the window table's title), or "Quorix" when that is empty too.
std::string window_title_for(std::string_view page_title, std::string_view fallback);

// Where the hub opens on a monitor: the given size, cut to the monitor's work area where that is
// smaller, centred in the work area. Logical pixels.
platform::Rect hub_frame_on(const platform::Monitor& m, double width, double height);

// Before the hub is first shown: fits it into the work area of the pointer's monitor (the
// table's size is taller than many laptop screens) and centres it there. Once placed, it stays
// where the user puts it.
void place_hub_once(const AppHandle& app);

bool hub_is_visible(const AppHandle& app);
void emit_hub_visibility(const AppHandle& app, bool visible);
void show_hub(const AppHandle& app);
// Shows and focuses the hub without a visibility event (second launch, deep links, tray).
void bring_hub_forward(const AppHandle& app);
// The hub's close request: it hides instead, and the pages hear hub:visibility false.
void close_hub(const AppHandle& app);
// Brings the hub forward on the agent workspace; `active_session_id` is the running agent
// session's, none when no agent session runs.
void open_bram_with_active_task(const AppHandle& app, const std::optional<std::string>& active_session_id);
// Runs before every show of the floating bar (whoever shows it): remembers the application in
// front, so the focus can be given back.
void on_floating_bar_showing(std::function<void()> hook);
void toggle_floating_bar(const AppHandle& app, bool show);
void resize_floating_bar(const AppHandle& app, double width, double height);
void position_bottom_center(const AppHandle& app, std::string_view label, double width, double height);
void apply_no_activate_style(std::string_view label);
bool has_no_activate_style(std::string_view label);
void show_avatar_window(const AppHandle& app);
void hide_avatar_window(const AppHandle& app);
void apply_avatar_target_position(const AppHandle& app);

// The avatar window moved to (x, y) physical pixels on a display of the given scale.
void avatar_window_moved(double x, double y, double scale);
void update_avatar_position(double x, double y);
void flush_avatar_position();
std::optional<std::pair<double, double>> pending_avatar_position();

std::filesystem::path window_positions_path();
// The remembered avatar position; none when the file is missing, unreadable or holds none.
std::optional<std::pair<double, double>> read_avatar_position(const std::filesystem::path& file);

// Forgets the pending position and the non-focusable set (tests only).
void reset_for_testing();

}  // namespace quorix_app::windows
