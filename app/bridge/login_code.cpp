#include "app/bridge/login_code.hpp"

#include <fmt/format.h>

#include "app/bridge/security.hpp"
#include "core/runtime/clock.hpp"
#include "core/runtime/logging.hpp"

namespace quorix_app::bridge {
namespace {

constexpr std::string_view kLoginCodeLog = "quorix_app::bridge";

std::chrono::steady_clock::time_point now() { return quorix_core::runtime::clock().mono_now(); }

}  // namespace

std::string LoginCodes::issue(std::string_view label) {
  std::string code = generate_token();
  std::lock_guard lock(mutex_);
  const auto at = now();
  std::erase_if(codes_, [&](const auto& entry) { return entry.second.expires <= at; });
  while (codes_.size() >= kMaxOutstanding) {
    auto oldest = codes_.begin();
    for (auto it = codes_.begin(); it != codes_.end(); ++it)
      if (it->second.expires < oldest->second.expires) oldest = it;
    codes_.erase(oldest);
  }
  codes_.emplace(code, Entry{std::string(label), at + kLifetime});
  return code;
}

std::optional<std::string> LoginCodes::redeem(std::string_view code, std::string_view label) {
  std::lock_guard lock(mutex_);
  auto it = codes_.find(code);
  if (it == codes_.end()) return std::nullopt;
  Entry entry = std::move(it->second);
  codes_.erase(it);  // spent whatever the outcome: a code is never tried twice
  if (entry.expires <= now() || entry.label != label) return std::nullopt;
  return entry.label;
}

std::optional<quorix_core::net::ServerResponse> answer_login_code(
    LoginCodes& codes, const quorix_core::net::ServerRequest& request, std::string_view token) {
  if (request.path != "/") return std::nullopt;
  auto code = query_param(request.query, "code");
  if (!code) return std::nullopt;
  const auto label = query_param(request.query, "label").value_or("");
  quorix_core::net::ServerResponse r;
  r.headers.set("Cache-Control", "no-store");
  r.headers.set("Referrer-Policy", "no-referrer");
  if (auto redeemed = codes.redeem(*code, label)) {
    r.status = 303;
    r.headers.set("Location", fmt::format("/?label={}&token={}", *redeemed, token));
    return r;
  }
  quorix_core::runtime::log::warn(kLoginCodeLog,
                                  "refused a page request with an unknown, used or expired code");
  r.status = 403;
  r.headers.set("Content-Type", "text/plain; charset=utf-8");
  r.body = "This link has expired. Open Quorix again from its menu.";
  return r;
}

}  // namespace quorix_app::bridge
