#pragma once
// The account commands: the stored session, the token refresh, browser sign-in and the
// backend service configuration. Each answers a JSON value or the error text.
#include <string>

#include <boost/asio/awaitable.hpp>

#include "app/commands/account_state.hpp"
#include "app/commands/args.hpp"
#include "app/commands/call.hpp"

namespace quorix_app::commands::auth {

// The stored session: {"tokens": ..., "user": ...}, both null when signed out.
Outcome auth_restore_session();
// Decodes `tokens`, then `user`, and stores exactly them; null or the save's error text.
Outcome auth_store_session(const Args& args);
// Signs out; null or the removal's error text.
Outcome auth_clear_session();
// Renews the token pair: the new tokens, or the refresh's error text.
boost::asio::awaitable<Outcome> auth_refresh_token();

// Starts the callback listener and opens the provider's start page; null, or the error text
// ("Unknown provider: Apple" leaves no listener behind).
Outcome start_oauth(AccountState& account, const std::string& provider);
// The pending sign-in payload, taken out of the slot; null when none.
Outcome get_pending_oauth_callback(AccountState& account);

// Fetches the backend service configuration (shared with overlapping callers).
boost::asio::awaitable<Outcome> fetch_remote_service_config(AccountState& account);

}  // namespace quorix_app::commands::auth
