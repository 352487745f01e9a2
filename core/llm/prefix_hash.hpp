#pragma once
// The key under which a prompt prefix's inference context is cached: SipHash-1-3 with both
// keys zero over the text's bytes followed by 0xFF, the same value a standard string hasher
// of that family gives, so a changed system prompt always gets a fresh context.
#include <cstdint>
#include <span>
#include <string_view>

namespace quorix_core::llm {

std::uint64_t siphash13(std::uint64_t k0, std::uint64_t k1, std::span<const std::uint8_t> bytes);

// siphash13(0, 0, text bytes + 0xFF).
std::uint64_t prefix_hash(std::string_view text);

}  // namespace quorix_core::llm
