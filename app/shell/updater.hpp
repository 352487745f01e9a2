#pragma once
// The background update check: the signed update feed on the backend, read once 12 s after
// start-up and then every 6 hours. The check only reports; the front-end decides what to do.
#include <chrono>
#include <expected>
#include <functional>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "app/framework/app_handle.hpp"
#include "app/context/updater_settings.hpp"
#include "core/runtime/timer.hpp"

namespace quorix_core::net {
class HttpClient;
}

namespace quorix_app::updater {

inline constexpr std::string_view kPlatformKey = "linux-x86_64";

struct UpdateOffer {
  std::string version;
  std::optional<std::string> body;  // the release notes
  nlohmann::json raw;               // the feed's entry as it came
};

// The update-available payload: version, body (or null) and the entry's pub_date (or null).
nlohmann::json update_available_payload(const UpdateOffer& offer);

// Reads a feed answer: none when it offers nothing newer than `current_version`. An offer must
// carry this platform's download with a signature made by the trusted key, so that an update
// the installer would refuse is never announced.
std::expected<std::optional<UpdateOffer>, std::string> read_feed(int status, const std::string& body,
                                                                 std::string_view current_version,
                                                                 std::string_view public_key);

// `limit` bounds the whole exchange with the feed.
boost::asio::awaitable<std::expected<std::optional<UpdateOffer>, std::string>> check_for_update(
    quorix_core::net::HttpClient& client, context::UpdaterSettings settings, std::string current_version,
    std::chrono::milliseconds limit = std::chrono::seconds(30));

struct LoopTiming {
  std::chrono::steady_clock::duration first_delay = std::chrono::seconds(12);
  std::chrono::steady_clock::duration interval = std::chrono::hours(6);
  // How the loop waits; a test puts a clock it controls here.
  std::function<boost::asio::awaitable<void>(std::chrono::steady_clock::duration)> wait =
      [](std::chrono::steady_clock::duration d) { return quorix_core::runtime::sleep_for(d); };
};

// Never completes.
boost::asio::awaitable<void> updater_loop(AppHandle app, quorix_core::net::HttpClient& client,
                                          context::UpdaterSettings settings, LoopTiming timing = {});

}  // namespace quorix_app::updater
