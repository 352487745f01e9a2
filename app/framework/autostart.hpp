#pragma once
// Launch at login through an XDG autostart entry that starts this executable with
// "--autostart". The entry follows the launch-at-login setting: saving the configuration and
// every start apply it.
#include <expected>
#include <filesystem>
#include <string>

namespace quorix_app::autostart {

// $XDG_CONFIG_HOME/autostart/quorix.desktop, or ~/.config/autostart/quorix.desktop.
std::filesystem::path entry_path();
bool is_enabled();
std::expected<void, std::string> enable(const std::filesystem::path& executable);
std::expected<void, std::string> disable();
// Writes the entry when `wanted` and it is missing, removes it when not `wanted` and present.
std::expected<void, std::string> apply(bool wanted, const std::filesystem::path& executable);
// The program that starts Quorix, what the entry runs: the launcher that started this process,
// else this process's own program (/proc/self/exe).
std::filesystem::path current_executable();
// Takes the launcher's path from the environment the launcher started this program with (and
// clears it there, so that no child inherits it): from then on current_executable() answers it.
// Called once at start, before any thread.
void take_launcher_from_environment();
// The entry's text for an executable (Exec quoted as the desktop-entry format requires).
std::string entry_text(const std::filesystem::path& executable);

}  // namespace quorix_app::autostart
