#include "hotkey_types/key_mask.hpp"

namespace hotkey_types {

static_assert(std::atomic<KeyMask>::is_always_lock_free,
              "the key mask is updated from event callbacks and must never block");

std::optional<KeyMask> key_bit(std::string_view name) {
  for (const auto& entry : KEY_TABLE)
    if (entry.name == name) return entry.bit;
  return std::nullopt;
}

KeyMask keys_to_mask(std::span<const std::string> names) {
  KeyMask mask = 0;
  for (const auto& name : names) mask |= key_bit(name).value_or(0);
  return mask;
}

KeyMask keys_to_mask(std::initializer_list<std::string_view> names) {
  KeyMask mask = 0;
  for (auto name : names) mask |= key_bit(name).value_or(0);
  return mask;
}

std::vector<std::string_view> mask_to_names(KeyMask mask) {
  std::vector<std::string_view> names;
  for (const auto& entry : KEY_TABLE)
    if (mask & entry.bit) names.push_back(entry.name);
  return names;
}

KeyMask update_atomic_mask(std::atomic<KeyMask>& mask, KeyMask bits, bool pressed) {
  KeyMask current = mask.load(std::memory_order_seq_cst);
  for (;;) {
    const KeyMask next =
        pressed ? static_cast<KeyMask>(current | bits) : static_cast<KeyMask>(current & ~bits);
    if (next == current) return current;
    // On failure `current` is reloaded with the value another thread wrote.
    if (mask.compare_exchange_weak(current, next, std::memory_order_seq_cst)) return current;
  }
}

}  // namespace hotkey_types
