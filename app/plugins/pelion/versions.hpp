#pragma once
// Where the agent runtime's versions live, which one is active, how version names are ordered,
// listed and pruned, and which entry script is started.
//
//   ~/.quorix/pelion/<version>/run.sh        an installed version
//   ~/.quorix/pelion/<version>.download/     staging folder of an install (kept to resume)
//   ~/.quorix/pelion/.active                 the active version's name, no line end
//   ~/.quorix/pelion/workspace, home         the runtime's working and home folders
#include <compare>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorix_app::plugins::pelion::installer {

// The release this build targets.
inline constexpr std::string_view EXPECTED_VERSION = "0.15.2-build1";

std::filesystem::path pelion_root_dir();
std::filesystem::path pelion_workspace_dir();
std::filesystem::path version_dir(std::string_view version);
std::filesystem::path stage_dir(std::string_view version);

// The version's folder holds "run.sh" (links followed).
bool version_installed(std::string_view version);
// The trimmed content of ".active"; none when missing, unreadable, not UTF-8 or blank.
std::optional<std::string> active_version();
// Errors: "version {} not installed", "mkdir root: {}", "write .active: {}".
std::expected<void, std::string> activate_version(std::string_view version);
// Installed version names, newest first.
std::vector<std::string> installed_versions();

// Components split at "."; a component's leading decimal number (an optional "+" and digits)
// is compared by value before the rest of the component is compared as bytes, so
// "0.15.10-build1" is newer than "0.15.2-build1".
std::strong_ordering version_cmp(std::string_view a, std::string_view b);

// Keeps the active version and the `keep` newest; removes the rest and every staging folder.
// Does nothing when at most `keep` versions are installed. Failures are ignored.
void prune_old_versions(std::size_t keep);

// The active version's "run.sh" when it exists.
std::optional<std::filesystem::path> resolve_installed();

}  // namespace quorix_app::plugins::pelion::installer
