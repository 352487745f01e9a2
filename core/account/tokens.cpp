#include "core/account/tokens.hpp"

#include <functional>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/account/backend.hpp"
#include "core/net/http_client.hpp"
#include "core/runtime/single_flight.hpp"
#include "core/serde/serde.hpp"

namespace quorix_core::account {
namespace {

using boost::asio::awaitable;

runtime::SingleFlight<TokenResult>& refresh_flight() {
  static runtime::SingleFlight<TokenResult> flight;
  return flight;
}

TokenResult fail(std::string text) { return std::unexpected(std::move(text)); }

// Writes the new pair unless the session changed while the request was out.
TokenResult store_refreshed(const std::string& sent_refresh_token, AuthTokens tokens,
                            std::optional<AuthUser> user) {
  auto lock = lock_session_writes();
  AuthData data = load_auth_data();
  if (!data.tokens) return fail("Not logged in");  // signed out meanwhile: stay signed out
  if (data.tokens->refresh_token != sent_refresh_token) return *data.tokens;  // a newer sign-in
  data.tokens = tokens;
  if (user) data.user = std::move(user);
  auto saved = save_auth_data(data);
  if (!saved) return fail(saved.error());
  return tokens;
}

const std::string* text_member(const nlohmann::json& json, const char* key) {
  if (!json.is_object()) return nullptr;
  auto it = json.find(key);
  if (it == json.end() || !it->is_string()) return nullptr;
  return it->get_ptr<const std::string*>();
}

struct Refreshed {
  AuthTokens tokens;
  std::optional<AuthUser> user;
};

std::expected<Refreshed, std::string> parse_refresh_response(std::string_view text) {
  auto body = serde::parse_json(text);
  if (!body) return std::unexpected("parse response: " + body.error().message());
  const nlohmann::json& json = *body;
  const std::string* access = text_member(json, "access_token");
  if (!access) return std::unexpected(std::string("missing access_token"));
  const std::string* refresh = text_member(json, "refresh_token");
  if (!refresh) return std::unexpected(std::string("missing refresh_token"));

  double expires_in = kDefaultExpiresIn;
  if (auto it = json.find("expires_in"); it != json.end() && it->is_number()) expires_in = it->get<double>();

  Refreshed out{AuthTokens{*access, *refresh, now_unix_seconds_f() + expires_in}, std::nullopt};
  if (auto it = json.find("user"); it != json.end()) {
    if (auto user = serde::from_json_value<AuthUser>(*it)) out.user = std::move(*user);
  }
  return out;
}

std::string refresh_request_body(const std::string& refresh_token) {
  nlohmann::json body = nlohmann::json::object();
  body["refresh_token"] = refresh_token;
  return body.dump();
}

std::optional<std::string> stored_refresh_token() {
  AuthData data = load_auth_data();
  if (!data.tokens) return std::nullopt;
  return std::move(data.tokens->refresh_token);
}

awaitable<TokenResult> exchange() {
  const std::optional<std::string> stored = stored_refresh_token();
  if (!stored) co_return fail("Not logged in");
  const std::string sent = *stored;

  net::HttpRequest request;
  request.method = "POST";
  request.url = api_base_url() + "/api/v1/auth/refresh";
  request.headers.set("Content-Type", "application/json");
  request.body = refresh_request_body(sent);
  request.connect_timeout = kBackendConnectTimeout;
  request.timeout = kBackendTimeout;
  auto client = backend_http_client();
  auto response = co_await client.request(std::move(request));
  if (!response) co_return fail("refresh request failed: " + response.error().message);
  if (!response->ok()) co_return fail("refresh failed with status " + response->status_text());

  auto parsed = parse_refresh_response(response->body);
  if (!parsed) co_return fail(std::move(parsed.error()));
  co_return store_refreshed(sent, std::move(parsed->tokens), std::move(parsed->user));
}

}  // namespace

awaitable<TokenResult> refresh_and_save() {
  std::function<awaitable<TokenResult>()> make = &exchange;
  co_return co_await refresh_flight().run(std::move(make));
}

awaitable<std::expected<std::string, std::string>> get_valid_access_token() {
  const AuthData data = load_auth_data();
  if (!data.tokens) co_return std::unexpected(std::string("Not logged in"));
  if (data.tokens->expires_at > now_unix_seconds_f() + kRefreshMarginSeconds)
    co_return data.tokens->access_token;
  auto refreshed = co_await refresh_and_save();
  if (!refreshed) co_return std::unexpected(std::move(refreshed.error()));
  co_return std::move(refreshed->access_token);
}

}  // namespace quorix_core::account
