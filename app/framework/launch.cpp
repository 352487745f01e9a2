#include "app/framework/launch.hpp"

#include <algorithm>
#include <system_error>

namespace quorix_app::launch {

std::optional<std::string> check_shortcut_arguments(const std::vector<std::string>& args) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] != kShortcutOption) continue;
    const bool known =
        i + 1 < args.size() &&
        std::ranges::find(kShortcutActions, std::string_view(args[i + 1])) != kShortcutActions.end();
    if (!known)
      return std::string("--shortcut needs one of press, release, translate-press, translate-release") +
             (i + 1 < args.size() ? " (not \"" + args[i + 1] + "\")" : "");
  }
  return std::nullopt;
}

std::filesystem::path application_program(const std::filesystem::path& launcher) {
  const auto folder = launcher.parent_path();
  std::error_code error;
  if (auto beside = folder / kProgramName; std::filesystem::exists(beside, error)) return beside;
  return (folder / ".." / "libexec" / kProgramName).lexically_normal();
}

}  // namespace quorix_app::launch
