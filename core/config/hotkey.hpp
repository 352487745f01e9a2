#pragma once
// The `hotkey` section: shortcut key lists. Names are not checked when read: an unknown name
// is kept and simply contributes no bit to the shortcut's mask (hotkey_types/key_mask.hpp).
// The first name of each list is the shortcut's primary key.
#include <string>
#include <vector>

#include "core/serde/record.hpp"

namespace quorix_core::config {

inline std::vector<std::string> default_dictate_keys() { return {"fn"}; }
inline std::vector<std::string> default_translate_keys() { return {"fn", "left_shift"}; }
inline std::vector<std::string> default_assistant_keys() { return {"fn", "space"}; }

struct HotkeySection {
  std::vector<std::string> dictate_keys = default_dictate_keys();
  std::vector<std::string> translate_keys = default_translate_keys();
  std::vector<std::string> assistant_keys = default_assistant_keys();
  std::vector<std::string> mouse_dictate_keys;
  std::vector<std::string> mouse_translate_keys;
  std::vector<std::string> mouse_assistant_keys;
  bool operator==(const HotkeySection&) const = default;
};
QUORIX_RECORD_DEFAULTS(HotkeySection, dictate_keys, translate_keys, assistant_keys, mouse_dictate_keys,
                       mouse_translate_keys, mouse_assistant_keys)

}  // namespace quorix_core::config
