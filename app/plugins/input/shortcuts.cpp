#include "app/plugins/input/shortcuts.hpp"

#include <mutex>

namespace quorix_app::plugins::input {
namespace {
std::mutex lists_mutex;
ShortcutLists lists;
}  // namespace

void set_shortcuts(std::vector<std::string> dictate, std::vector<std::string> assistant,
                   std::vector<std::string> translate, std::vector<std::string> mouse_dictate,
                   std::vector<std::string> mouse_translate, std::vector<std::string> mouse_assistant) {
  std::lock_guard lock(lists_mutex);
  lists = ShortcutLists{std::move(dictate),       std::move(assistant),       std::move(translate),
                        std::move(mouse_dictate), std::move(mouse_translate), std::move(mouse_assistant)};
}

ShortcutLists current_shortcuts() {
  std::lock_guard lock(lists_mutex);
  return lists;
}

void set_shortcut_combos(const std::array<std::vector<std::string>, 6>& combos) {
  for (std::size_t i = 0; i < combos.size(); ++i)
    MAC_COMBOS[i].exchange(hotkey_types::keys_to_mask(combos[i]));
}

}  // namespace quorix_app::plugins::input
