#pragma once
// Launch at login through an XDG autostart entry that starts this executable with
// "--autostart".
#include <expected>
#include <filesystem>
#include <string>

namespace quorix_app::autostart {

// $XDG_CONFIG_HOME/autostart/quorix.desktop, or ~/.config/autostart/quorix.desktop.
std::filesystem::path entry_path();
bool is_enabled();
std::expected<void, std::string> enable(const std::filesystem::path& executable);
std::expected<void, std::string> disable();
// The entry's text for an executable (Exec quoted as the desktop-entry format requires).
std::string entry_text(const std::filesystem::path& executable);

}  // namespace quorix_app::autostart
