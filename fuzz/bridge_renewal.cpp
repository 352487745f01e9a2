// A page's renewal on the bridge, as any local program can send it: the challenge it was given
// (or one it made up or altered), its proof, its own nonce and its window. Only a challenge this
// run issued, unaltered, in time and not yet answered, with the proof of a key the bridge knows,
// renews; it renews once; and the answer carries the bridge's proof of the page's nonce. Every
// other request is refused with a client error, whatever its bytes.
//
// The first input byte picks the form; the rest is, in turn:
//   0: the whole query of the renewal request;
//   1: edits to a fresh challenge (pairs of position and byte, a byte 0 cuts it short there),
//      sent with the right proof for what is sent;
//   2: the proof, page nonce and window of a fresh, unaltered challenge, split at '\n'.
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/bridge/renewal.hpp"
#include "core/runtime/logging.hpp"
#include "fuzz/support/check.hpp"

namespace bridge = quorix_app::bridge;
namespace net = quorix_core::net;

namespace {

constexpr std::uint16_t kPort = 47613;
const std::string kKey(64, 'a');
const std::string kPreviousKey(64, 'b');
const std::string kPageNonce(64, 'c');

std::string escaped(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '.' || c == '-' ||
        c == '_') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xf];
    }
  }
  return out;
}

std::string query(std::string_view label, std::string_view nonce, std::string_view proof,
                  std::string_view page_nonce) {
  return "label=" + escaped(label) + "&nonce=" + escaped(nonce) + "&proof=" + escaped(proof) +
         "&page_nonce=" + escaped(page_nonce);
}

net::ServerResponse renew(bridge::RenewalChallenges& challenges, const bridge::RenewalKeys& keys,
                          std::string q) {
  net::ServerRequest request;
  request.method = "POST";
  request.path = "/bridge/renew";
  request.query = std::move(q);
  request.target = request.path + "?" + request.query;
  auto answer = bridge::answer_renewal(challenges, keys, request);
  FUZZ_CHECK(answer.has_value());
  return *answer;
}

bool refused(const net::ServerResponse& r) { return r.status >= 400 && r.status <= 499 && r.close; }

// A renewal that was granted: the current token and key, proved to the page under `proved`.
void check_granted(const net::ServerResponse& r, const bridge::RenewalKeys& keys, const std::string& proved,
                   std::string_view page_nonce) {
  FUZZ_CHECK(r.status == 200);
  const auto body = nlohmann::json::parse(r.body, nullptr, false);
  FUZZ_CHECK(body.is_object() && body.value("token", "") == keys.token && body.value("key", "") == keys.key);
  FUZZ_CHECK(body.value("proof", "") ==
             bridge::renewal_answer_proof(proved, page_nonce, keys.port, keys.token, keys.key));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool quiet = [] {
    quorix_core::runtime::log::init({}, "off");
    return true;
  }();
  (void)quiet;
  static bridge::RenewalChallenges challenges;
  static const bridge::RenewalKeys keys{kPort, std::string(64, 'd'), kKey,
                                        bridge::RenewalRecord{kPort, kPreviousKey}};

  const std::uint8_t form = quorix_fuzz::take_byte(data, size) % 3;
  const std::string_view rest = quorix_fuzz::as_text(data, size);

  if (form == 0) {
    // Nobody can make a challenge of this run up: nothing from outside renews.
    FUZZ_CHECK(refused(renew(challenges, keys, std::string(rest))));
    return 0;
  }

  const std::string issued = challenges.issue();
  FUZZ_CHECK(challenges.valid(issued));
  if (form == 1) {
    std::string nonce = issued;
    for (std::size_t i = 0; i + 1 < rest.size(); i += 2) {
      const std::size_t at = static_cast<unsigned char>(rest[i]) % (nonce.size() + 1);
      const char byte = rest[i + 1];
      if (byte == '\0') {
        nonce.resize(at);
      } else if (at == nonce.size()) {
        nonce += byte;
      } else {
        nonce[at] = byte;
      }
    }
    const auto first =
        renew(challenges, keys, query("hub", nonce, bridge::renewal_proof(kKey, nonce, kPort), kPageNonce));
    if (nonce != issued) {
      FUZZ_CHECK(refused(first));
      FUZZ_CHECK(!challenges.valid(nonce));
      return 0;
    }
    check_granted(first, keys, kKey, kPageNonce);
    // Spent: neither the same proof nor one under the previous run's key renews again.
    FUZZ_CHECK(!challenges.valid(issued));
    FUZZ_CHECK(refused(renew(challenges, keys,
                             query("hub", issued, bridge::renewal_proof(kKey, issued, kPort), kPageNonce))));
    FUZZ_CHECK(
        refused(renew(challenges, keys,
                      query("hub", issued, bridge::renewal_proof(kPreviousKey, issued, kPort), kPageNonce))));
    return 0;
  }

  std::vector<std::string_view> parts;
  std::string_view left = rest;
  for (int i = 0; i < 2; ++i) {
    const auto cut = left.find('\n');
    parts.push_back(left.substr(0, cut));
    left = cut == std::string_view::npos ? std::string_view() : left.substr(cut + 1);
  }
  parts.push_back(left);
  const std::string_view proof = parts[0];
  const std::string_view page_nonce = parts[1];
  const std::string_view label = parts[2];
  const auto answer = renew(challenges, keys, query(label, issued, proof, page_nonce));
  const bool current = proof == bridge::renewal_proof(kKey, issued, kPort);
  const bool previous = proof == bridge::renewal_proof(kPreviousKey, issued, kPort);
  if (answer.status == 200) {
    // Granted only to a right proof, for a window the application has and a page nonce shaped
    // like a key; and then proved under the very key the page proved.
    FUZZ_CHECK(current || previous);
    FUZZ_CHECK(page_nonce.size() == 64 &&
               page_nonce.find_first_not_of("0123456789abcdef") == std::string_view::npos);
    check_granted(answer, keys, current ? kKey : kPreviousKey, page_nonce);
    FUZZ_CHECK(!challenges.valid(issued));
  } else {
    FUZZ_CHECK(refused(answer));
    // A refused renewal leaves its challenge for the right answer.
    FUZZ_CHECK(challenges.valid(issued));
    check_granted(
        renew(challenges, keys, query("hub", issued, bridge::renewal_proof(kKey, issued, kPort), kPageNonce)),
        keys, kKey, kPageNonce);
  }
  return 0;
}
