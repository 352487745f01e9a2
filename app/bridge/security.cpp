#include "app/bridge/security.hpp"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <array>
#include <stdexcept>

#include <boost/url/params_view.hpp>

#include <fmt/format.h>

#include "core/net/http_server.hpp"

namespace quorix_app::bridge {

std::string generate_token() {
  std::array<unsigned char, 32> bytes{};
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1)
    throw std::runtime_error("no random bytes for the bridge token");
  std::string hex;
  hex.reserve(64);
  for (unsigned char b : bytes) hex += fmt::format("{:02x}", b);
  return hex;
}

bool tokens_equal(std::string_view expected, std::string_view given) {
  if (expected.empty() || expected.size() != given.size()) return false;
  return CRYPTO_memcmp(expected.data(), given.data(), expected.size()) == 0;
}

bool host_allowed(std::string_view host, std::uint16_t port) {
  return quorix_core::net::loopback_host_allowed(host, port);
}

bool origin_allowed(std::string_view origin, std::uint16_t port) {
  return origin == fmt::format("http://127.0.0.1:{}", port) ||
         origin == fmt::format("http://localhost:{}", port);
}

std::optional<std::string> query_param(std::string_view query, std::string_view key) {
  // Any local program can send a query; one that is not well-formed (a bad percent escape)
  // carries no parameter at all, and is refused like a missing one instead of failing the answer.
  try {
    boost::urls::params_view params(query);
    for (auto param : params) {
      if (param.key == key) return std::string(param.value);
    }
  } catch (const boost::system::system_error&) {}
  return std::nullopt;
}

}  // namespace quorix_app::bridge
