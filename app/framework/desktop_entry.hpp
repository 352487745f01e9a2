#pragma once
// The desktop's knowledge of Quorix: a user-level application entry that opens quorix:// links,
// its icon in the user's icon theme, and Quorix as the links' handler in mimeapps.list. Every
// file is rewritten only when its content would change.
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace quorix_app::desktop_entry {

inline constexpr std::string_view kEntryName = "quorix.desktop";
inline constexpr std::string_view kIconName = "quorix";
inline constexpr std::string_view kSchemeHandlerKey = "x-scheme-handler/quorix";

// $XDG_DATA_HOME (absolute) or ~/.local/share; $XDG_CONFIG_HOME or ~/.config.
std::filesystem::path data_home();
std::filesystem::path config_home();
std::filesystem::path entry_path();      // <data home>/applications/quorix.desktop
std::filesystem::path icon_path();       // <data home>/icons/hicolor/32x32/apps/quorix.png
std::filesystem::path icon_theme_dir();  // the folder holding icon_path()
// <data home>/icons/hicolor/scalable/apps/quorix.svg: what launchers and docks draw at 48 px and up.
std::filesystem::path scalable_icon_path();
std::filesystem::path mimeapps_path();  // <config home>/mimeapps.list

// An Exec argument: bare when it holds only characters no desktop-entry reader treats
// specially, else double-quoted with ", `, $ and \ escaped (and every backslash doubled again,
// as the file's string escapes require).
std::string exec_argument(const std::filesystem::path& executable);
std::string entry_text(const std::filesystem::path& executable);
// `current` with the handler line for quorix:// under [Default Applications] (the section is
// added when missing), every other line kept as it was.
std::string with_scheme_handler(std::string_view current);

// Writes the icon and the entry and makes the entry the links' handler. Error: the first file
// that could not be written, with the reason.
std::expected<void, std::string> register_all(const std::filesystem::path& executable);
// Writes only the icons (the status area and the launch-at-login entry name them too): the
// 32 px bitmap, and the front-end's vector icon for every larger size.
std::expected<void, std::string> install_icon();

}  // namespace quorix_app::desktop_entry
