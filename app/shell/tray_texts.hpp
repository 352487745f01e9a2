#pragma once
// The tray menu's labels in the interface's language. They come from the front-end's text table
// (frontend/src/texts/tray.json, built into the program), so the menu and the pages speak alike.
#include <map>
#include <string>
#include <string_view>

namespace quorix_app::tray {

// The table as the front-end holds it: {"key": ["中文", "English"], ...}.
std::string_view tray_texts_json();

// True when the primary language gives the pages their Chinese interface.
bool chinese_interface(std::string_view primary_language);

// The label of `key` with each "{name}" replaced by vars' value; the key itself when the table
// lacks it (a fault of the build, shown rather than hidden).
std::string tray_text(std::string_view key, bool chinese,
                      const std::map<std::string, std::string>& vars = {});

}  // namespace quorix_app::tray
