#include "app/bridge/renewal.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <charconv>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/bridge/discovery.hpp"
#include "app/bridge/security.hpp"
#include "app/context/window_table.hpp"
#include "core/runtime/atomic_file.hpp"
#include "core/runtime/clock.hpp"
#include "core/runtime/logging.hpp"

namespace quorix_app::bridge {
namespace {

constexpr std::string_view kRenewalLog = "quorix_app::bridge";
constexpr std::size_t kRenewalFileLimit = 4096;

std::chrono::steady_clock::time_point renewal_now() { return quorix_core::runtime::clock().mono_now(); }

bool renewal_key_shaped(std::string_view text) {
  return text.size() == 64 && text.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

std::string hmac_hex(std::string_view key, std::string_view message) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(message.data()), message.size(), mac, &length);
  std::string hex;
  hex.reserve(length * 2);
  for (unsigned int i = 0; i < length; ++i) hex += fmt::format("{:02x}", mac[i]);
  return hex;
}

quorix_core::net::ServerResponse renewal_answer(int status, const nlohmann::json& body) {
  quorix_core::net::ServerResponse r;
  r.status = status;
  r.headers.set("Content-Type", "application/json");
  r.headers.set("Cache-Control", "no-store");
  r.body = body.dump();
  return r;
}

quorix_core::net::ServerResponse renewal_refusal(int status, std::string_view why) {
  auto r = renewal_answer(status, nlohmann::json{{"error", why}});
  r.close = true;
  return r;
}

}  // namespace

std::optional<RenewalRecord> read_renewal_record(const std::filesystem::path& data_dir) {
  // A port and a key are well under this; a pipe or device planted under the name is never read.
  const auto text = quorix_core::runtime::read_regular_file(data_dir / kRenewalFile, kRenewalFileLimit);
  if (!text) return std::nullopt;
  const auto doc = nlohmann::json::parse(*text, nullptr, /*allow_exceptions=*/false);
  if (!doc.is_object()) return std::nullopt;
  auto port = doc.find("port");
  auto key = doc.find("key");
  if (port == doc.end() || !port->is_number_unsigned() || key == doc.end() || !key->is_string())
    return std::nullopt;
  const auto number = port->get<std::uint64_t>();
  if (number == 0 || number > 65535 || !renewal_key_shaped(key->get_ref<const std::string&>()))
    return std::nullopt;
  return RenewalRecord{static_cast<std::uint16_t>(number), key->get<std::string>()};
}

std::expected<void, std::string> write_renewal_record(const std::filesystem::path& data_dir,
                                                      const RenewalRecord& record) {
  nlohmann::ordered_json doc{{"port", record.port}, {"key", record.key}};
  return write_owner_only(data_dir / kRenewalFile, doc.dump());
}

std::string renewal_proof(std::string_view key, std::string_view nonce, std::uint16_t port) {
  return hmac_hex(key, fmt::format("quorix-bridge-renewal\n{}\n{}", nonce, port));
}

std::string renewal_answer_proof(std::string_view key, std::string_view page_nonce, std::uint16_t port,
                                 std::string_view token, std::string_view new_key) {
  return hmac_hex(key,
                  fmt::format("quorix-bridge-renewed\n{}\n{}\n{}\n{}", page_nonce, port, token, new_key));
}

RenewalChallenges::RenewalChallenges() : secret_(generate_token()) {}

std::string RenewalChallenges::mac(std::string_view stamp_and_random) const {
  return hmac_hex(secret_, fmt::format("quorix-bridge-challenge\n{}", stamp_and_random));
}

std::string RenewalChallenges::issue() {
  const auto expires =
      std::chrono::duration_cast<std::chrono::milliseconds>((renewal_now() + kLifetime).time_since_epoch())
          .count();
  const std::string body = fmt::format("{:x}.{}", expires, generate_token().substr(0, 32));
  return fmt::format("{}.{}", body, mac(body));
}

bool RenewalChallenges::valid(std::string_view nonce) {
  const auto dot = nonce.rfind('.');
  if (dot == std::string_view::npos || nonce.size() > 128) return false;
  const auto body = nonce.substr(0, dot);
  if (!tokens_equal(mac(body), nonce.substr(dot + 1))) return false;
  std::int64_t expires = 0;
  const auto stamp = body.substr(0, body.find('.'));
  auto [end, ec] = std::from_chars(stamp.data(), stamp.data() + stamp.size(), expires, 16);
  if (ec != std::errc() || end != stamp.data() + stamp.size()) return false;
  const auto at = std::chrono::steady_clock::time_point(std::chrono::milliseconds(expires));
  const auto now = renewal_now();
  if (at <= now || at > now + kLifetime) return false;
  std::lock_guard lock(mutex_);
  return !spent_.contains(nonce);
}

bool RenewalChallenges::spend(std::string_view nonce) {
  const auto stamp = nonce.substr(0, nonce.find('.'));
  std::int64_t expires = 0;
  std::from_chars(stamp.data(), stamp.data() + stamp.size(), expires, 16);
  std::lock_guard lock(mutex_);
  const auto now = renewal_now();
  std::erase_if(spent_, [&](const auto& entry) { return entry.second <= now; });
  return spent_
      .emplace(std::string(nonce), std::chrono::steady_clock::time_point(std::chrono::milliseconds(expires)))
      .second;
}

std::optional<quorix_core::net::ServerResponse> answer_renewal(
    RenewalChallenges& challenges, const RenewalKeys& keys, const quorix_core::net::ServerRequest& request) {
  const bool key_route = request.path == "/bridge/renewal-key";
  const bool challenge_route = request.path == "/bridge/challenge";
  const bool renew_route = request.path == "/bridge/renew";
  if (!key_route && !challenge_route && !renew_route) return std::nullopt;
  if (auto origin = request.headers.get("Origin"); origin && !origin_allowed(*origin, keys.port))
    return renewal_refusal(403, "foreign origin");
  if (renew_route ? request.method != "POST" : request.method != "GET")
    return renewal_refusal(405, "method not allowed");

  if (key_route) {
    if (!tokens_equal(keys.token, query_param(request.query, "token").value_or("")))
      return renewal_refusal(403, "invalid token");
    return renewal_answer(200, nlohmann::json{{"key", keys.key}});
  }
  if (challenge_route) return renewal_answer(200, nlohmann::json{{"nonce", challenges.issue()}});

  const auto label = query_param(request.query, "label").value_or("");
  const auto nonce = query_param(request.query, "nonce").value_or("");
  const auto proof = query_param(request.query, "proof").value_or("");
  const auto page_nonce = query_param(request.query, "page_nonce").value_or("");
  if (!challenges.valid(nonce)) return renewal_refusal(403, "unknown or expired challenge");
  if (!context::find_window(label)) return renewal_refusal(403, "unknown window");
  // What the page asks us to prove ourselves with; the same shape as its key.
  if (!renewal_key_shaped(page_nonce)) return renewal_refusal(400, "no page nonce");
  const std::string* known = nullptr;
  if (tokens_equal(renewal_proof(keys.key, nonce, keys.port), proof)) known = &keys.key;
  // The previous run's pages look for it on the port they knew; elsewhere its key means nothing.
  else if (keys.previous && keys.previous->port == keys.port &&
           tokens_equal(renewal_proof(keys.previous->key, nonce, keys.port), proof))
    known = &keys.previous->key;
  if (!known) {
    quorix_core::runtime::log::warn(kRenewalLog, "refused a page's renewal: unknown key");
    return renewal_refusal(403, "unknown key");
  }
  // Guessing a proof is hopeless, so only a right one spends its challenge: nobody without a
  // key can use up a page's challenge or fill the record of answered ones.
  if (!challenges.spend(nonce)) return renewal_refusal(403, "unknown or expired challenge");
  quorix_core::runtime::log::info(kRenewalLog, "window {} renewed its connection", label);
  return renewal_answer(
      200, nlohmann::json{
               {"token", keys.token},
               {"key", keys.key},
               {"proof", renewal_answer_proof(*known, page_nonce, keys.port, keys.token, keys.key)},
           });
}

}  // namespace quorix_app::bridge
