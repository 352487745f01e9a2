#pragma once
// What the launcher (the `quorix` that users and key bindings run) and the application agree on.
// The launcher hands a launch to the running instance when there is one and otherwise becomes
// the application program, which it finds beside itself (a build tree) or in libexec (an
// installed prefix).
#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorix_app::launch {

// The application program's file name.
inline constexpr const char* kProgramName = "quorix-app";
// Set by the launcher for the application it starts: the launcher's own path, which is what the
// desktop entry, the autostart entry and a restart must run.
inline constexpr const char* kLauncherEnv = "QUORIX_LAUNCHER";

// `quorix --shortcut <action>`: what a desktop's own key binding runs where Quorix cannot see the
// keys itself. The dictation shortcut's press and release, and the translation shortcut's.
inline constexpr std::string_view kShortcutOption = "--shortcut";
inline constexpr std::array<std::string_view, 4> kShortcutActions{"press", "release", "translate-press",
                                                                  "translate-release"};

// Why `args` cannot be handed over, when a `--shortcut` lacks a known action.
std::optional<std::string> check_shortcut_arguments(const std::vector<std::string>& args);

// The application program for the launcher at `launcher`.
std::filesystem::path application_program(const std::filesystem::path& launcher);

}  // namespace quorix_app::launch
