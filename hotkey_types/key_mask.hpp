#pragma once
// Key names and the 16-bit masks the key observer keeps of the pressed keys. Shared by the
// configuration and the key observer; depends on nothing else in the system.
#include <array>
#include <atomic>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace hotkey_types {

using KeyMask = std::uint16_t;

struct KeyEntry {
  std::string_view name;
  KeyMask bit;
};

// In bit order, which is also the order masks are printed in. Bits 0x1000..0x8000 are unused.
inline constexpr std::array<KeyEntry, 12> KEY_TABLE = {{
    {"left_option", 0x1},
    {"right_option", 0x2},
    {"left_command", 0x4},
    {"right_command", 0x8},
    {"left_control", 0x10},
    {"right_control", 0x20},
    {"fn", 0x40},
    {"left_shift", 0x80},
    {"space", 0x100},
    {"right_shift", 0x200},
    {"mouse_back", 0x400},
    {"mouse_forward", 0x800},
}};

// The bit of one name, matched byte for byte (case-sensitive); nothing for unknown names.
std::optional<KeyMask> key_bit(std::string_view name);

// OR of the bits of the known names; unknown names contribute nothing.
KeyMask keys_to_mask(std::span<const std::string> names);
KeyMask keys_to_mask(std::initializer_list<std::string_view> names);

// The table names whose bits are set, in table order; unused bits are ignored. The views
// refer to the table's static texts.
std::vector<std::string_view> mask_to_names(KeyMask mask);

// Sets (pressed) or clears (released) `bits` in the shared mask without locking or
// allocating, and returns the mask as it was before; an update that changes nothing writes
// nothing. Safe from any thread, including an event callback.
KeyMask update_atomic_mask(std::atomic<KeyMask>& mask, KeyMask bits, bool pressed);

}  // namespace hotkey_types
