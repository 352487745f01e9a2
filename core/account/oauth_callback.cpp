#include "core/account/oauth_callback.hpp"

#include <charconv>

#include "core/account/backend.hpp"
#include "core/account/tokens.hpp"
#include "core/runtime/clock.hpp"
#include "core/serde/json_tree.hpp"
#include "core/serde/serde.hpp"
#include "core/text/percent.hpp"

namespace quorix_core::account {
namespace {

constexpr std::string_view kPage =
    "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>Quorix</title></head>"
    "<body style=\"font-family:system-ui;display:flex;align-items:center;justify-content:center;height:100vh;"
    "margin:0;background:#f9fafb\"><div style=\"text-align:center\">"
    "<p style=\"color:#374151;font-size:18px;margin-bottom:8px\">Login successful!</p>"
    "<p style=\"color:#9ca3af;font-size:14px\">You can close this tab and return to Quorix.</p>"
    "</div></body></html>";

constexpr std::string_view kChinesePage =
    "<!DOCTYPE html><html lang=\"zh-CN\"><head><meta charset=\"utf-8\"><title>Quorix</title></head>"
    "<body style=\"font-family:system-ui;display:flex;align-items:center;justify-content:center;height:100vh;"
    "margin:0;background:#f9fafb\"><div style=\"text-align:center\">"
    "<p style=\"color:#374151;font-size:18px;margin-bottom:8px\">登录成功！</p>"
    "<p style=\"color:#9ca3af;font-size:14px\">可以关闭此标签页，回到 Quorix。</p>"
    "</div></body></html>";

// A decimal number filling the whole text (fraction and exponent allowed).
std::optional<double> parse_decimal(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  double v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace

nlohmann::ordered_json oauth_payload_to_json(const OAuthCallbackPayload& payload) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["tokens"] = serde::to_json_value(payload.tokens);
  out["user"] = payload.user;
  return out;
}

std::expected<std::string, std::string> sign_in_start_url(std::string_view provider, std::uint16_t port) {
  if (provider != "apple" && provider != "google")
    return std::unexpected("Unknown provider: " + std::string(provider));
  return api_base_url() + "/api/_auth/" + std::string(provider) +
         "/start?source=desktop&port=" + std::to_string(port);
}

std::optional<OAuthCallbackPayload> parse_oauth_callback_query(std::string_view query) {
  const auto pairs = text::decode_form_query(query);
  if (pairs.empty()) return std::nullopt;
  auto access = pairs.find("access_token");
  auto refresh = pairs.find("refresh_token");
  auto user = pairs.find("user");
  if (access == pairs.end() || refresh == pairs.end() || user == pairs.end()) return std::nullopt;
  double expires_in = kDefaultExpiresIn;
  if (auto it = pairs.find("expires_in"); it != pairs.end()) {
    if (auto v = parse_decimal(it->second)) expires_in = *v;
  }
  const double now = now_unix_seconds_f();
  auto user_json = quorix_core::serde::parse_ordered_json_tree(user->second);
  if (!user_json) return std::nullopt;
  return OAuthCallbackPayload{AuthTokens{access->second, refresh->second, now + expires_in},
                              std::move(*user_json)};
}

std::string_view oauth_success_page(bool chinese) { return chinese ? kChinesePage : kPage; }

PendingSignIns& PendingSignIns::instance() {
  static PendingSignIns pending;
  return pending;
}

void PendingSignIns::drop_expired_locked() const {
  const auto now = runtime::clock().mono_now();
  std::erase_if(deadlines_, [&](const auto& entry) { return entry.second <= now; });
}

std::uint64_t PendingSignIns::begin(std::chrono::milliseconds lifetime) {
  std::lock_guard lock(mutex_);
  drop_expired_locked();
  const std::uint64_t id = next_id_++;
  deadlines_[id] = runtime::clock().mono_now() + lifetime;
  return id;
}

bool PendingSignIns::take(std::uint64_t id) {
  std::lock_guard lock(mutex_);
  drop_expired_locked();
  return deadlines_.erase(id) == 1;
}

bool PendingSignIns::take_any() {
  std::lock_guard lock(mutex_);
  drop_expired_locked();
  if (deadlines_.empty()) return false;
  deadlines_.erase(deadlines_.begin());
  return true;
}

void PendingSignIns::end(std::uint64_t id) {
  std::lock_guard lock(mutex_);
  deadlines_.erase(id);
}

bool PendingSignIns::pending() const {
  std::lock_guard lock(mutex_);
  drop_expired_locked();
  return !deadlines_.empty();
}

}  // namespace quorix_core::account
