#include "app/bridge/renewal.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>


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
  const std::string message = fmt::format("quorix-bridge-renewal\n{}\n{}", nonce, port);
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(message.data()), message.size(), mac, &length);
  std::string hex;
  hex.reserve(length * 2);
  for (unsigned int i = 0; i < length; ++i) hex += fmt::format("{:02x}", mac[i]);
  return hex;
}

std::string RenewalChallenges::issue() {
  std::string nonce = generate_token();
  std::lock_guard lock(mutex_);
  const auto at = renewal_now();
  std::erase_if(nonces_, [&](const auto& entry) { return entry.second <= at; });
  while (nonces_.size() >= kMaxOutstanding) {
    auto oldest = nonces_.begin();
    for (auto it = nonces_.begin(); it != nonces_.end(); ++it)
      if (it->second < oldest->second) oldest = it;
    nonces_.erase(oldest);
  }
  nonces_.emplace(nonce, at + kLifetime);
  return nonce;
}

bool RenewalChallenges::redeem(std::string_view nonce) {
  std::lock_guard lock(mutex_);
  auto it = nonces_.find(nonce);
  if (it == nonces_.end()) return false;
  const auto expires = it->second;
  nonces_.erase(it);
  return expires > renewal_now();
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
  // The challenge is spent before anything else is looked at: one guess per challenge.
  if (!challenges.redeem(nonce)) return renewal_refusal(403, "unknown or expired challenge");
  if (!context::find_window(label)) return renewal_refusal(403, "unknown window");
  bool known = tokens_equal(renewal_proof(keys.key, nonce, keys.port), proof);
  // The previous run's pages look for it on the port they knew; elsewhere its key means nothing.
  if (!known && keys.previous && keys.previous->port == keys.port)
    known = tokens_equal(renewal_proof(keys.previous->key, nonce, keys.port), proof);
  if (!known) {
    quorix_core::runtime::log::warn(kRenewalLog, "refused a page's renewal: unknown key");
    return renewal_refusal(403, "unknown key");
  }
  quorix_core::runtime::log::info(kRenewalLog, "window {} renewed its connection", label);
  return renewal_answer(200, nlohmann::json{{"token", keys.token}, {"key", keys.key}});
}

}  // namespace quorix_app::bridge
