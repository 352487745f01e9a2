#pragma once
// The access token on demand. The stored token is handed out while more than 30 seconds of it
// remain; otherwise the pair is renewed at the backend. Only one renewal runs in the whole
// process at a time: overlapping callers wait for it and get the same result, and a renewal
// that is abandoned half-way frees its slot so the next caller starts a new one.
//
// A renewal never signs the user out: every failure leaves `auth.json` as it was. It also never
// undoes a sign-out or a sign-in that landed while it waited for the backend: then nothing is
// written, and the caller gets "Not logged in" or the newer session's tokens.
#include <expected>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/account/session_store.hpp"

namespace quorix_core::account {

using TokenResult = std::expected<AuthTokens, std::string>;

// Renewed when no more than this many seconds remain.
inline constexpr double kRefreshMarginSeconds = 30.0;
// Lifetime assumed when the backend names none.
inline constexpr double kDefaultExpiresIn = 900.0;

// The access token, renewed first when it expires within 30 s. Errors: "Not logged in" and
// those of refresh_and_save.
boost::asio::awaitable<std::expected<std::string, std::string>> get_valid_access_token();

// Exchanges the stored refresh token for a new pair and stores it. Errors: "Not logged in",
// "refresh request failed: <transport>", "refresh failed with status 401 Unauthorized",
// "parse response: <reader>", "missing access_token", "missing refresh_token", or the save's
// operating-system text.
boost::asio::awaitable<TokenResult> refresh_and_save();

}  // namespace quorix_core::account
