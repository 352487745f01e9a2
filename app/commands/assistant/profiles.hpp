#pragma once
// Assistant roles: the active role (kept in "selected_role.txt" of the avatar cache and under
// "role" in the dialog parameters of both copies of the service configuration), the switch
// with its downloads and progress events, and the list of roles the dialog service offers.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "app/commands/avatar_cache/cache.hpp"
#include "core/net/http_client.hpp"
#include "core/serde/record.hpp"

namespace quorix_app {
struct AppState;
struct AppHandle;
}  // namespace quorix_app

namespace quorix_app::commands::assistant {

using avatar_cache::resolve_url;
using avatar_cache::url_to_filename;
using avatar_cache::ws_to_http_base;

// The avatar cache folder.
std::filesystem::path cache_root();

// A copy of the dialog section's address; "No dialog config available" without one.
std::expected<std::string, std::string> dialog_base_url(AppState& state);

// The stored role, trimmed; none when the file is missing, unreadable or blank.
std::optional<std::string> load_selected_role();
// Writes the id as it is, in place, creating the folder first; the system's text on failure.
std::expected<void, std::string> save_selected_role(std::string_view id);

// Writes the id under "role" in the dialog parameters of the state's configuration copy, then
// hands the engine a copy of the whole configuration. The two locks are never held together.
void apply_role_to_state(AppState& state, std::string_view id);
// The same with the stored role; nothing without one.
void apply_persisted_role(AppState& state);

// The dialog parameters' "role" when it is a string, else the stored role, else null.
nlohmann::ordered_json get_active_assistant(AppState& state);

struct DownloadProgress {
  std::string id;
  std::uint64_t downloaded = 0;
  std::uint64_t total = 0;
  float progress = 0.0f;
  bool operator==(const DownloadProgress&) const = default;
};
QUORIX_RECORD(DownloadProgress, id, downloaded, total, progress)

// The progress of one switch's downloads, shared by all its entries.
struct ProgressState {
  std::uint64_t downloaded = 0;
  float last_progress = -1.0f;
  std::chrono::steady_clock::time_point last_at{};
};

// Counts `bytes` more and says whether an event is due now: when the progress moved by 0.005
// or more since the last event, or 100 ms passed. The progress is bytes / total capped at
// 0.999, or 0 when the total is unknown.
std::optional<DownloadProgress> progress_after(ProgressState& state, std::uint64_t bytes, std::uint64_t total,
                                               std::chrono::steady_clock::time_point now,
                                               std::string_view id);

struct PlanEntry {
  std::string url;  // absolute
  std::filesystem::path dest;
};

// Streams one entry into the cache, sending "assistant:download-progress" by the rule above.
boost::asio::awaitable<std::expected<void, std::string>> stream_download(AppHandle* app,
                                                                         quorix_core::net::HttpClient client,
                                                                         std::string id, PlanEntry entry,
                                                                         std::uint64_t total,
                                                                         ProgressState& progress);

// The whole switch; the error text is the command's.
boost::asio::awaitable<std::expected<void, std::string>> switch_assistant(AppHandle* app, AppState& state,
                                                                          std::string id);

struct AssistantInfo {
  std::string id;
  std::string name;
  std::string display_name;
  std::string description;
  std::vector<std::string> tags;
  std::optional<std::string> vrm_url;
  std::optional<std::string> avatar_url;
  std::optional<std::string> thumbnail_url;
  bool downloaded = false;
  bool operator==(const AssistantInfo&) const = default;
};
QUORIX_RECORD(AssistantInfo, id, name, display_name, description, tags, vrm_url, avatar_url, thumbnail_url,
              downloaded)

// The roles tagged for this application, in the service's order.
boost::asio::awaitable<std::expected<std::vector<AssistantInfo>, std::string>> list_assistants(
    AppState& state);

}  // namespace quorix_app::commands::assistant
