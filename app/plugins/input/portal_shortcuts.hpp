#pragma once
// The shortcut source of a session where applications see no global key but the desktop's
// shortcut portal binds shortcuts for them: the dictation and translation shortcuts of the
// settings are bound there (again whenever the settings change), and the portal's press and
// release of each arrive as the shortcut's keys going down and up.
#include <string>
#include <vector>

namespace quorix_app::plugins::input {

// Starts the source where the session has the portal and no key listener; later calls do
// nothing. The binding runs on a thread of its own: the desktop may show a dialog.
void start_portal_shortcuts();
// Whether the source runs (its portal session exists).
bool portal_shortcuts_active();
// Binds these dictation and translation shortcuts instead; nothing without a running source.
void rebind_portal_shortcuts(std::vector<std::string> dictate, std::vector<std::string> translate);
// Why shortcuts of the settings are not bound ("dictation: the desktop's shortcut portal cannot
// bind fn: ..."), or the binding's own failure; empty when all are bound.
std::vector<std::string> portal_shortcut_problems();

}  // namespace quorix_app::plugins::input
