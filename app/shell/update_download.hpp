#pragma once
// The updater operations a page may call through the bridge:
//   "plugin:updater|check"     {timeout?: ms}  the feed's offer ({version, body, date}) or null
//   "plugin:updater|download"  {timeout?: ms}  checks the feed again, streams the offered file
//       into <data>/updates/ with "updater:download-progress" events ({downloaded, total}),
//       and keeps it only when its minisign signature holds; answers {version, path, bytes}.
// This build has no installer for the downloaded file: "plugin:updater|install" stays refused.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "app/commands/dispatcher.hpp"
#include "app/context/updater_settings.hpp"
#include "app/shell/updater.hpp"

namespace quorix_app::updater {

inline constexpr std::string_view kDownloadProgressEvent = "updater:download-progress";

struct DownloadProgress {
  std::uint64_t downloaded = 0;
  std::optional<std::uint64_t> total;  // from Content-Length, when the server sent one
};

struct DownloadedUpdate {
  std::string version;
  std::filesystem::path file;
  std::uint64_t bytes = 0;
};

// Streams the offer's download for this platform into `folder` and checks its signature with
// `public_key`. The file is renamed to its final name only once verified; a failed download or
// signature leaves nothing behind.
boost::asio::awaitable<std::expected<DownloadedUpdate, std::string>> download_update(
    quorix_core::net::HttpClient& client, const UpdateOffer& offer, std::string public_key,
    std::filesystem::path folder, std::function<void(const DownloadProgress&)> progress);

struct UpdaterOperations {
  context::UpdaterSettings settings;
  std::filesystem::path folder;  // where downloads are staged
  std::string current_version;
};

// Registers the two operations under their "plugin:updater|" names in a table of their own
// (the bridge asks it for host operations; they are not application commands).
void register_updater_operations(commands::CommandTable& table, UpdaterOperations options);

}  // namespace quorix_app::updater
