#pragma once
// Browser sign-in, the parts without a platform: the start page's address, the callback's
// query, the page the browser gets back, and the rule that a callback is accepted only while
// a sign-in started by this process is pending, once, within its time limit. The loopback
// listener (oauth_listener.hpp) and the `quorix://auth` deep link both go through that rule.
#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/account/session_store.hpp"

namespace quorix_core::account {

// What a completed sign-in delivers to the front-end.
struct OAuthCallbackPayload {
  AuthTokens tokens;
  nlohmann::ordered_json user;  // as the backend sent it
};
// {"tokens": {...}, "user": ...}
nlohmann::ordered_json oauth_payload_to_json(const OAuthCallbackPayload& payload);

// API base + "/api/_auth/<provider>/start?source=desktop&port=<port>" for "apple" and "google";
// anything else is "Unknown provider: <provider>".
std::expected<std::string, std::string> sign_in_start_url(std::string_view provider, std::uint16_t port);

// Reads the query after "/callback?": access_token, refresh_token and user (JSON text) are
// required; expires_in defaults to 900. None when anything required is missing or bad.
std::optional<OAuthCallbackPayload> parse_oauth_callback_query(std::string_view query);

// The page the browser shows once the callback arrived (427 bytes in English), in the
// interface's language.
std::string_view oauth_success_page(bool chinese = false);

// Sign-ins started by this process and not yet completed. Each is accepted at most once and
// only until its deadline (the process clock's monotonic time).
class PendingSignIns {
 public:
  static PendingSignIns& instance();

  // Registers a sign-in that may complete until `lifetime` from now; returns its id.
  std::uint64_t begin(std::chrono::milliseconds lifetime);
  // Accepts the callback of that sign-in: true once, while it is pending and in time.
  bool take(std::uint64_t id);
  // Accepts a callback arriving by deep link: takes the pending sign-in that began first.
  bool take_any();
  // Forgets the sign-in (its listener stopped).
  void end(std::uint64_t id);
  // True while some sign-in may still complete.
  bool pending() const;

 private:
  void drop_expired_locked() const;

  mutable std::mutex mutex_;
  mutable std::map<std::uint64_t, std::chrono::steady_clock::time_point> deadlines_;
  std::uint64_t next_id_ = 1;
};

}  // namespace quorix_core::account
