#include "app/shell/updater.hpp"

#include "app/shell/update_signature.hpp"
#include "app/context/version.hpp"
#include "app/context/window_table.hpp"
#include "core/net/http_client.hpp"
#include "core/runtime/logging.hpp"
#include "core/runtime/timer.hpp"
#include "core/serde/json_tree.hpp"
#include "core/text/base64.hpp"
#include "core/text/log_text.hpp"

namespace quorix_app::updater {
namespace {
namespace log = quorix_core::runtime::log;
constexpr std::string_view kUpdaterLog = "quorix_app";
}  // namespace

nlohmann::json update_available_payload(const UpdateOffer& offer) {
  nlohmann::json date = nullptr;
  if (auto it = offer.raw.find("pub_date"); it != offer.raw.end() && it->is_string()) date = *it;
  return {{"version", offer.version},
          {"body", offer.body ? nlohmann::json(*offer.body) : nlohmann::json(nullptr)},
          {"date", date}};
}

std::expected<std::optional<UpdateOffer>, std::string> read_feed(int status, const std::string& body,
                                                                 std::string_view current_version,
                                                                 std::string_view public_key) {
  if (status == 204) return std::nullopt;
  if (status < 200 || status > 299)
    return std::unexpected("update feed answered HTTP " + std::to_string(status));
  auto parsed = quorix_core::serde::parse_json_tree(body);
  if (!parsed || !parsed->is_object())
    return std::unexpected(std::string("update feed is not a JSON object"));
  const auto& doc = *parsed;
  auto v = doc.find("version");
  if (v == doc.end() || !v->is_string()) return std::unexpected(std::string("update feed has no version"));
  std::string text = v->get<std::string>();
  std::string_view bare = text;
  if (bare.starts_with('v')) bare.remove_prefix(1);
  auto offered = context::SemanticVersion::parse(bare);
  if (!offered) return std::unexpected("update feed version: " + offered.error());
  auto current = context::SemanticVersion::parse(current_version);
  if (!current) return std::unexpected("current version: " + current.error());
  if (!(*offered > *current)) return std::nullopt;
  auto platforms = doc.find("platforms");
  if (platforms == doc.end() || !platforms->is_object() || !platforms->contains(kPlatformKey))
    return std::unexpected(fmt::format("the update offers no download for {}", kPlatformKey));
  const auto& entry = (*platforms)[std::string(kPlatformKey)];
  if (!entry.is_object() || !entry.contains("signature") || !entry["signature"].is_string() ||
      !entry.contains("url") || !entry["url"].is_string())
    return std::unexpected(std::string("the update's download has no url or signature"));
  auto key = context::parse_minisign_public_key(public_key);
  if (!key) return std::unexpected(key.error().message);
  std::string signature_text;
  if (!quorix_core::text::decode_base64(entry["signature"].get<std::string>(), signature_text))
    signature_text = entry["signature"].get<std::string>();
  auto signature = context::parse_minisign_signature(signature_text);
  if (!signature) return std::unexpected(signature.error().message);
  if (signature->key_id != key->key_id)
    return std::unexpected(std::string("the update is signed with another key than the trusted one"));
  UpdateOffer offer;
  offer.version = std::string(bare);
  if (auto notes = doc.find("notes"); notes != doc.end() && notes->is_string())
    offer.body = notes->get<std::string>();
  offer.raw = doc;
  return offer;
}

boost::asio::awaitable<std::expected<std::optional<UpdateOffer>, std::string>> check_for_update(
    quorix_core::net::HttpClient& client, context::UpdaterSettings settings, std::string current_version,
    std::chrono::milliseconds limit) {
  quorix_core::net::HttpRequest request;
  request.url = context::expand_update_endpoint(settings.endpoint);
  request.timeout = limit;
  request.headers.set("Accept", "application/json");
  auto response = co_await client.request(std::move(request));
  if (!response) co_return std::unexpected(response.error().message);
  co_return read_feed(response->status, response->body, current_version, settings.public_key);
}

boost::asio::awaitable<void> updater_loop(AppHandle app, quorix_core::net::HttpClient& client,
                                          context::UpdaterSettings settings, LoopTiming timing) {
  co_await timing.wait(timing.first_delay);
  for (;;) {
    std::string current(context::kIdentity.version);
    auto result = co_await check_for_update(client, settings, current);
    if (!result) {
      log::warn(kUpdaterLog, "[updater] background check failed: {}",
                quorix_core::text::escape_for_log(result.error()));
    } else if (*result) {
      app.emit_event("update-available", update_available_payload(**result));
      log::info(kUpdaterLog, "[updater] background check: v{} available",
                quorix_core::text::escape_for_log((*result)->version));
    } else {
      log::debug(kUpdaterLog, "[updater] background check: up to date");
    }
    co_await timing.wait(timing.interval);
  }
}

}  // namespace quorix_app::updater
