#pragma once
// The live shortcut set-up shared by the key observer and the shortcut machine: the six masks
// that decide which key events are swallowed, the machine's enabled flag and its key lists.
// The key observer and the machine read these; settings changes write them.
#include <array>
#include <atomic>
#include <string>
#include <vector>

#include "hotkey_types/key_mask.hpp"

namespace quorix_app::plugins::input {

// Masks in the order dictate, translate, assistant, mouse dictate, mouse translate,
// mouse assistant.
inline std::array<std::atomic<hotkey_types::KeyMask>, 6> MAC_COMBOS{};
inline std::atomic<bool> MACHINE_ENABLED{false};

struct ShortcutLists {
  std::vector<std::string> dictate, assistant, translate, mouse_dictate, mouse_translate, mouse_assistant;
  bool operator==(const ShortcutLists&) const = default;
};

// Replaces the shortcut machine's key lists (parameter order as the machine takes them).
void set_shortcuts(std::vector<std::string> dictate, std::vector<std::string> assistant,
                   std::vector<std::string> translate, std::vector<std::string> mouse_dictate,
                   std::vector<std::string> mouse_translate, std::vector<std::string> mouse_assistant);
ShortcutLists current_shortcuts();

// Stores the six masks of the given lists (order as MAC_COMBOS).
void set_shortcut_combos(const std::array<std::vector<std::string>, 6>& lists);

}  // namespace quorix_app::plugins::input
