#pragma once
// bridge.json in the data folder tells local tools where the bridge listens:
// {"port": P, "token": "<64 hex digits>", "pid": N}, owner-only, written atomically and removed
// at exit.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

namespace quorix_app::bridge {

inline constexpr const char* kDiscoveryFile = "bridge.json";

std::expected<void, std::string> write_discovery(const std::filesystem::path& data_dir, std::uint16_t port,
                                                 const std::string& token);
void remove_discovery(const std::filesystem::path& data_dir);

// Replaces `path` atomically with `text`, readable by its owner only: the bridge's records hold
// its token and keys.
std::expected<void, std::string> write_owner_only(const std::filesystem::path& path, const std::string& text);

}  // namespace quorix_app::bridge
