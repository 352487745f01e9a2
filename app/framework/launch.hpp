#pragma once
// What the launcher (the `quorix` that users and key bindings run) and the application agree on.
// The launcher hands a launch to the running instance when there is one and otherwise becomes
// the application program, which it finds beside itself (a build tree) or in libexec (an
// installed prefix).
#include <filesystem>

namespace quorix_app::launch {

// The application program's file name.
inline constexpr const char* kProgramName = "quorix-app";
// Set by the launcher for the application it starts: the launcher's own path, which is what the
// desktop entry, the autostart entry and a restart must run.
inline constexpr const char* kLauncherEnv = "QUORIX_LAUNCHER";

// The application program for the launcher at `launcher`.
std::filesystem::path application_program(const std::filesystem::path& launcher);

}  // namespace quorix_app::launch
