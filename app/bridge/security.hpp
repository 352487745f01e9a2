#pragma once
// The checks that keep the loopback bridge to this user's own pages: a random token, compared
// in constant time; the Host a browser sends, so that no DNS-rebinding page can reach us; the
// Origin, when a browser sends one.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quorix_app::bridge {

// 32 random bytes as 64 lower-case hex digits.
std::string generate_token();

// Constant-time in the contents (the length of the expected token is not secret).
bool tokens_equal(std::string_view expected, std::string_view given);

// "127.0.0.1:P" or "localhost:P", nothing else.
bool host_allowed(std::string_view host, std::uint16_t port);

// "http://127.0.0.1:P" or "http://localhost:P": the bridge's own pages.
bool origin_allowed(std::string_view origin, std::uint16_t port);

// The percent-decoded value of `key` in a query string ("a=1&b=2"); nullopt when absent or when
// the query is not well-formed.
std::optional<std::string> query_param(std::string_view query, std::string_view key);

}  // namespace quorix_app::bridge
