#pragma once
// `quorix --shortcut press|release|translate-press|translate-release`: the dictation or
// translation shortcut going down or up, for desktops whose own key bindings run a command.
// The launch hands it to the running instance, which feeds it to the shortcut machine.
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorix_app::shortcut_argument {

inline constexpr std::string_view kUsage =
    "usage: quorix --shortcut press|release|translate-press|translate-release";

struct ShortcutArgument {
  bool translation = false;
  bool down = false;
  bool operator==(const ShortcutArgument&) const = default;
};

// The --shortcut argument of a launch ("--shortcut press" or "--shortcut=press"); none without
// one; an error naming the fault (with the usage) for a missing or unknown value.
std::expected<std::optional<ShortcutArgument>, std::string> parse(const std::vector<std::string>& args);

}  // namespace quorix_app::shortcut_argument
