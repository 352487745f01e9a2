#include "app/shell/shortcut_argument.hpp"

#include <fmt/format.h>

namespace quorix_app::shortcut_argument {
namespace {

std::optional<ShortcutArgument> from_value(std::string_view value) {
  if (value == "press") return ShortcutArgument{false, true};
  if (value == "release") return ShortcutArgument{false, false};
  if (value == "translate-press") return ShortcutArgument{true, true};
  if (value == "translate-release") return ShortcutArgument{true, false};
  return std::nullopt;
}

}  // namespace

std::expected<std::optional<ShortcutArgument>, std::string> parse(const std::vector<std::string>& args) {
  constexpr std::string_view kOption = "--shortcut";
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string_view arg = args[i];
    std::optional<std::string_view> value;
    if (arg == kOption) {
      if (i + 1 == args.size()) return std::unexpected(fmt::format("--shortcut needs a value\n{}", kUsage));
      value = args[i + 1];
    } else if (arg.starts_with(kOption) && arg.size() > kOption.size() && arg[kOption.size()] == '=') {
      value = arg.substr(kOption.size() + 1);
    } else {
      continue;
    }
    auto parsed = from_value(*value);
    if (!parsed) return std::unexpected(fmt::format("unknown --shortcut value \"{}\"\n{}", *value, kUsage));
    return parsed;
  }
  return std::optional<ShortcutArgument>{};
}

}  // namespace quorix_app::shortcut_argument
