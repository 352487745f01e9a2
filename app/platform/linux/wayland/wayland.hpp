#pragma once
// The Wayland session's implementations of the platform interfaces.
#include <memory>
#include <string_view>

#include "app/platform/clipboard.hpp"
#include "app/platform/display.hpp"
#include "app/platform/keys.hpp"
#include "app/platform/screen.hpp"
#include "app/platform/workspace.hpp"

namespace quorix_app::platform::wayland {

// Keys posted through the compositor's virtual keyboard; no listening and no grabs (no Wayland
// client sees another client's keys).
std::shared_ptr<Keyboard> make_keyboard();
// The clipboard through the compositor's data control (ext first, wlr otherwise).
std::shared_ptr<Clipboard> make_clipboard();
// The frontmost application from the accessibility bus; bringing others forward is refused.
std::shared_ptr<Workspace> make_workspace();
// No window images without asking the user: every call answers kScreenCaptureUnavailable.
std::shared_ptr<ScreenCapture> make_screen_capture();
// The monitors as wl_output describes them; no monitors when the compositor does not answer.
std::unique_ptr<DisplayProvider> make_display_provider();

// What a session that offers neither data control nor XWayland answers for the clipboard.
std::shared_ptr<Clipboard> make_unavailable_clipboard(std::string_view why);

}  // namespace quorix_app::platform::wayland
