#pragma once
// The files written into the runtime's home folder before every cold start: `config.yaml`,
// which points the runtime's model at the loopback model proxy or at the user's own model,
// names the desktop tool server and enables the progress plugin, and the progress plugin
// itself. Writes never fail the start: every failure is logged and the start goes on.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/config/sub_agent.hpp"

namespace quorix_app::commands::pelion::runtime {

// The text of the built-in model's configuration. `proxy_key` is the loopback proxy's key,
// which the runtime presents as its API key.
std::string pelion_config_text(std::uint16_t proxy_port, std::string_view proxy_key,
                               const std::optional<std::string>& mcp_url);
std::string pelion_config_custom_text(const quorix_core::config::CustomModel& model,
                                      const std::optional<std::string>& mcp_url);

// Both write `config.yaml` owner-only (it carries a key).
void write_pelion_config(const std::filesystem::path& home, std::uint16_t proxy_port,
                         std::string_view proxy_key, const std::optional<std::string>& mcp_url);
void write_pelion_config_custom(const std::filesystem::path& home,
                                const quorix_core::config::CustomModel& model,
                                const std::optional<std::string>& mcp_url);

// home/plugins/quorix-progress/{__init__.py, plugin.yaml}
void write_progress_plugin(const std::filesystem::path& home);
std::string progress_plugin_source();
std::string progress_plugin_manifest();

// The backend's agent endpoint as the proxy's relay base: trimmed, without trailing "/",
// "/chat/completions" or "/correction", ending in "/v1/llm".
std::string normalize_relay_base(std::string_view base);

}  // namespace quorix_app::commands::pelion::runtime
