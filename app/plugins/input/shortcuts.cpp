#include "app/plugins/input/shortcuts.hpp"

#include "app/plugins/input/hotkey.hpp"
#include "app/plugins/input/portal_shortcuts.hpp"
#include "app/plugins/input/shortcut_machine.hpp"

namespace quorix_app::plugins::input {

void set_shortcuts(std::vector<std::string> dictate, std::vector<std::string> assistant,
                   std::vector<std::string> translate, std::vector<std::string> mouse_dictate,
                   std::vector<std::string> mouse_translate, std::vector<std::string> mouse_assistant) {
  shortcut_machine().set_shortcuts(std::move(dictate), std::move(assistant), std::move(translate),
                                   std::move(mouse_dictate), std::move(mouse_translate),
                                   std::move(mouse_assistant));
}

ShortcutLists current_shortcuts() {
  auto lists = shortcut_machine().shortcuts();
  return ShortcutLists{lists[0], lists[1], lists[2], lists[3], lists[4], lists[5]};
}

void set_shortcut_combos(const std::array<std::vector<std::string>, 6>& combos) {
  for (std::size_t i = 0; i < combos.size(); ++i)
    MAC_COMBOS[i].exchange(hotkey_types::keys_to_mask(combos[i]));
  // The grabs, and the desktop portal's bound shortcuts, follow the new shortcuts.
  wake_key_observer();
  rebind_portal_shortcuts(combos[0], combos[1]);
}

}  // namespace quorix_app::plugins::input
