#pragma once
// The avatar cache folder ("cache/avatar" in the data folder): asset file names, asset and
// service addresses, the stored role description ("config.json"), its resolution against the
// cached files, the built-in avatar, and the guarded reader the front-end uses.
//
//   auto base = ws_to_http_base(dialog.base_url);          // "https://host:port"
//   auto file = cache_dir() / "models" / url_to_filename(detail.vrm_url.value());
//   auto config = get_avatar_config_local();                // never fails
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "app/commands/avatar_cache/records.hpp"

namespace quorix_app::commands::avatar_cache {

// Only whether something is there: a file of any size counts, and so does anything whose
// metadata can be read.
bool present(const std::filesystem::path& p);

// The folder; nothing is created.
std::filesystem::path cache_dir();
std::filesystem::path config_cache_path();
std::filesystem::path models_dir();
std::filesystem::path animations_dir();

// The cache file name of an asset address: the address split at every "/", empty pieces
// dropped; none gives "unknown", one gives itself, more give the last two joined by "_".
std::string url_to_filename(std::string_view url);

// An address beginning with exactly "http://" or "https://" as it is; anything else appended
// to `base` as it stands.
std::string resolve_url(std::string_view base, std::string_view url);

// The HTTP side of the dialog service: ws becomes http, wss https, path and query dropped,
// trailing "/" removed. Errors: "invalid URL: …", "unsupported scheme: …", "scheme error".
std::expected<std::string, std::string> ws_to_http_base(std::string_view endpoint);

// base + "/agents/" + the role id as one percent-encoded path segment.
std::string agent_detail_url(std::string_view base, std::string_view role_id);

// The stored description against the cached files. Errors: "No avatar model url",
// "Cached avatar model not found"; a missing animation is logged and left out.
std::expected<ResolvedAvatarConfig, std::string> resolve_from_cache(const AgentDetail& detail);

// "config.json" written whole through a temporary sibling and a rename.
std::expected<void, std::string> save_config_to_disk(const AgentDetail& detail);
std::expected<AgentDetail, std::string> load_config_from_disk();

// The front-end's own avatar: its built-in model and twelve animations.
ResolvedAvatarConfig bundled_default_config();
inline constexpr std::string_view kBundledModelPath = "/models/default_avatar.vrm";

// The stored description resolved, or the built-in avatar.
ResolvedAvatarConfig get_avatar_config_local();

// A file inside the cache folder, whole. Refuses any path that does not lie inside it once
// "." and ".." are resolved (compared component by component).
std::expected<std::vector<std::uint8_t>, std::string> read_avatar_file(std::string_view path);

// The text form of a cached file's path handed to the front-end.
std::string path_text(const std::filesystem::path& path);

}  // namespace quorix_app::commands::avatar_cache
