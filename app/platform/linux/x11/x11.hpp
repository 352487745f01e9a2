#pragma once
// The X11 session's implementations of the platform interfaces. Also what a Wayland session
// falls back to through XWayland where the compositor offers nothing better.
#include <memory>

#include "app/platform/clipboard.hpp"
#include "app/platform/display.hpp"
#include "app/platform/keys.hpp"
#include "app/platform/screen.hpp"
#include "app/platform/workspace.hpp"

namespace quorix_app::platform::x11 {

std::shared_ptr<Keyboard> make_keyboard();
std::shared_ptr<Clipboard> make_clipboard();
std::shared_ptr<Workspace> make_workspace();
std::shared_ptr<ScreenCapture> make_screen_capture();
// The X server's monitors; answers no monitors when no server does.
std::unique_ptr<DisplayProvider> make_display_provider();

}  // namespace quorix_app::platform::x11
