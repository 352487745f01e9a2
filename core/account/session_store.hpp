#pragma once
// The signed-in user's backend session, kept only in `auth.json` in the data folder: no
// in-memory copy, every reader loads the file anew. Missing, unreadable or damaged files, and
// anything but a regular file (refused before it could hold the reader), read as signed out.
// Writes replace the file through an owner-only temporary file beside it and a rename.
//
//   auto data = load_auth_data();            // never fails
//   if (data.tokens) use(data.tokens->access_token);
//   auto saved = store_session(tokens, user);  // sign-in: replaces whatever was stored
//   auto gone = clear_session();               // sign-out
//
// Sign-in, sign-out and the token refresh's write-back take one process-wide lock, so that a
// refresh finishing late cannot undo a sign-out or a new sign-in (see tokens.hpp).
#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "core/serde/record.hpp"

namespace quorix_core::account {

struct AuthTokens {
  std::string access_token;
  std::string refresh_token;
  double expires_at = 0;  // Unix seconds with a fraction
  bool operator==(const AuthTokens&) const = default;
};
QUORIX_RECORD(AuthTokens, access_token, refresh_token, expires_at)

struct AuthUser {
  std::string id;
  std::string email;
  std::string name;
  std::optional<std::string> avatar;
  bool operator==(const AuthUser&) const = default;
};
QUORIX_RECORD(AuthUser, id, email, name, avatar)

struct AuthData {
  std::optional<AuthTokens> tokens;  // none: signed out
  std::optional<AuthUser> user;
  bool operator==(const AuthData&) const = default;
};
QUORIX_RECORD(AuthData, tokens, user)

// config_dir() / "auth.json".
std::filesystem::path auth_path();

// The stored session, or the empty record for any problem with the file.
AuthData load_auth_data();

// Replaces `auth.json` with `data` (pretty JSON, no final newline, owner-only). The data folder
// must exist. Error: the operating system's text ("No such file or directory (os error 2)").
std::expected<void, std::string> save_auth_data(const AuthData& data);

// The JSON form: both keys always present, absent ones as null.
nlohmann::ordered_json auth_data_to_json(const AuthData& data);

// Held while the session file is decided on and written by sign-in, sign-out and refresh.
std::unique_lock<std::mutex> lock_session_writes();

// Sign-in: stores exactly these tokens and this user.
std::expected<void, std::string> store_session(const AuthTokens& tokens, const AuthUser& user);
// Sign-out: removes `auth.json`; a missing file is success. Error: the operating system's text.
std::expected<void, std::string> clear_session();

}  // namespace quorix_core::account
