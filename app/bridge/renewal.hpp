#pragma once
// How a page that outlived Quorix reaches the next Quorix without its token ever working twice.
//
// Every run has a fresh token and a fresh renewal key. A page connected with the token may read
// the key (GET /bridge/renewal-key?token=<T>) and keeps it in memory only, never in its address.
// Once its Quorix is gone, the page asks the bridge on the same port for a challenge
// (GET /bridge/challenge) and proves that it knows a key by an HMAC of that challenge and the
// port (POST /bridge/renew?label=<window>&nonce=<N>&proof=<HMAC>&page_nonce=<P>). The bridge
// accepts a proof made with its own key, or with the previous run's key while it listens on the
// previous run's port, and answers the current token and key with a proof of its own: an HMAC,
// under the key the page proved, of the page's nonce, the port and what it answers. The page
// takes nothing from a server that cannot make that proof.
//
// A program that took the port while Quorix was gone sees only proofs bound to challenges it
// cannot redeem elsewhere and gets nothing from the page, and a reloaded page (whose code could
// have come from such a program) has lost the key: it can only be reopened from Quorix.
//
// Challenges keep no state until they are answered: each carries its expiry and an HMAC under a
// secret of this run, so any number of them can be asked for without one pushing out another.
// An answered one is remembered until it expires, so it renews once.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/net/http_server.hpp"

namespace quorix_app::bridge {

inline constexpr const char* kRenewalFile = "bridge_renewal.json";

// The port and renewal key of one run, kept owner-only in the data folder for the next run.
struct RenewalRecord {
  std::uint16_t port = 0;
  std::string key;  // 64 lower-case hex digits
};

// The record of the previous run; none when it is missing or not well-formed.
std::optional<RenewalRecord> read_renewal_record(const std::filesystem::path& data_dir);
std::expected<void, std::string> write_renewal_record(const std::filesystem::path& data_dir,
                                                      const RenewalRecord& record);

// Lower-case hex of HMAC-SHA256 over "quorix-bridge-renewal\n<nonce>\n<port>", keyed with the
// key's text.
std::string renewal_proof(std::string_view key, std::string_view nonce, std::uint16_t port);

// The server's side: lower-case hex of HMAC-SHA256 over
// "quorix-bridge-renewed\n<page nonce>\n<port>\n<token>\n<new key>", keyed with the text of the
// key the page proved.
std::string renewal_answer_proof(std::string_view key, std::string_view page_nonce, std::uint16_t port,
                                 std::string_view token, std::string_view new_key);

class RenewalChallenges {
 public:
  static constexpr std::chrono::seconds kLifetime{30};

  RenewalChallenges();

  // "<expiry in ms, hex>.<32 random hex digits>.<HMAC, 64 hex digits>"
  std::string issue();
  // True when this run issued the nonce and it is in time and not yet spent.
  bool valid(std::string_view nonce);
  // Marks a valid nonce answered; false when it was answered before.
  bool spend(std::string_view nonce);

 private:
  std::string mac(std::string_view stamp_and_random) const;

  std::string secret_;
  std::mutex mutex_;
  // Answered nonces until their expiry; only a page that knew a key can add one.
  std::map<std::string, std::chrono::steady_clock::time_point, std::less<>> spent_;
};

struct RenewalKeys {
  std::uint16_t port = 0;  // where this run listens
  std::string token;       // this run's token
  std::string key;         // this run's renewal key
  std::optional<RenewalRecord> previous;
};

// The answer to the renewal routes ("/bridge/..."), nullopt for every other request. The caller
// has checked the Host already; a present Origin must be the bridge's own.
std::optional<quorix_core::net::ServerResponse> answer_renewal(
    RenewalChallenges& challenges, const RenewalKeys& keys, const quorix_core::net::ServerRequest& request);

}  // namespace quorix_app::bridge
