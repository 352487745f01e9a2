#include "app/shell/update_signature.hpp"

#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <vector>

#include <openssl/evp.h>

#include "core/text/base64.hpp"
#include "core/text/bytes.hpp"

namespace quorix_app::context {
namespace {

using quorix_core::text::decode_base64;
using quorix_core::text::trim_bytes;

constexpr std::string_view kUntrustedPrefix = "untrusted comment:";
constexpr std::string_view kTrustedPrefix = "trusted comment: ";

SignatureError fail(SignatureError::Kind kind, std::string message) { return {kind, std::move(message)}; }

SignatureError bad_key(std::string_view why) {
  return fail(SignatureError::Kind::InvalidPublicKey, "invalid update public key: " + std::string(why));
}
SignatureError bad_signature(std::string_view why) {
  return fail(SignatureError::Kind::InvalidSignature, "invalid update signature: " + std::string(why));
}

// Lines without their terminators ("\n" or "\r\n"); a final newline adds no empty line.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    auto nl = text.find('\n');
    auto line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return lines;
}

bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// The key and signature settings are often stored Base64-wrapped; the wrapped form never
// contains a line break or a colon, the plain file text always does.
std::string unwrap_file_text(std::string_view text) {
  text = trim_bytes(text);
  if (text.find('\n') != std::string_view::npos || starts_with(text, kUntrustedPrefix))
    return std::string(text);
  std::string decoded;
  if (decode_base64(text, decoded) && starts_with(decoded, kUntrustedPrefix)) return decoded;
  return std::string(text);
}

struct EvpKeyDeleter {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct EvpMdCtxDeleter {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
using EvpKey = std::unique_ptr<EVP_PKEY, EvpKeyDeleter>;
using EvpMdCtx = std::unique_ptr<EVP_MD_CTX, EvpMdCtxDeleter>;

bool ed25519_verify(const MinisignPublicKey& key, std::span<const std::uint8_t, 64> sig,
                    std::span<const std::uint8_t> message) {
  EvpKey pkey(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.key.data(), key.key.size()));
  EvpMdCtx ctx(EVP_MD_CTX_new());
  if (!pkey || !ctx) return false;
  if (EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return false;
  return EVP_DigestVerify(ctx.get(), sig.data(), sig.size(), message.data(), message.size()) == 1;
}

class Blake2b512 {
 public:
  Blake2b512() : ctx_(EVP_MD_CTX_new()) {
    ok_ = ctx_ && EVP_DigestInit_ex(ctx_.get(), EVP_blake2b512(), nullptr) == 1;
  }
  void update(const void* data, std::size_t n) { ok_ = ok_ && EVP_DigestUpdate(ctx_.get(), data, n) == 1; }
  bool finish(std::array<std::uint8_t, 64>& out) {
    unsigned int len = 0;
    ok_ = ok_ && EVP_DigestFinal_ex(ctx_.get(), out.data(), &len) == 1 && len == out.size();
    return ok_;
  }

 private:
  EvpMdCtx ctx_;
  bool ok_ = false;
};

template <std::size_t N>
void copy_bytes(std::array<std::uint8_t, N>& out, const std::string& from, std::size_t offset) {
  std::memcpy(out.data(), from.data() + offset, N);
}

struct Checked {
  MinisignPublicKey key;
  MinisignSignature sig;
};

std::expected<Checked, SignatureError> parse_both(std::string_view signature, std::string_view public_key) {
  auto key = parse_minisign_public_key(public_key);
  if (!key) return std::unexpected(key.error());
  auto sig = parse_minisign_signature(signature);
  if (!sig) return std::unexpected(sig.error());
  if (sig->key_id != key->key_id) {
    MinisignPublicKey signer;
    signer.key_id = sig->key_id;
    return std::unexpected(
        fail(SignatureError::Kind::KeyMismatch, "update was signed with key " + signer.key_id_hex() +
                                                    ", not with the trusted key " + key->key_id_hex()));
  }
  return Checked{*key, std::move(*sig)};
}

std::expected<VerifiedUpdate, SignatureError> finish(const Checked& c,
                                                     std::span<const std::uint8_t> message) {
  if (!ed25519_verify(c.key, c.sig.signature, message))
    return std::unexpected(
        fail(SignatureError::Kind::FileMismatch, "update signature does not match the file"));
  std::vector<std::uint8_t> global(c.sig.signature.begin(), c.sig.signature.end());
  global.insert(global.end(), c.sig.trusted_comment.begin(), c.sig.trusted_comment.end());
  if (!ed25519_verify(c.key, c.sig.global_signature, global))
    return std::unexpected(
        fail(SignatureError::Kind::CommentTampered, "update signature's trusted comment does not verify"));
  return VerifiedUpdate{c.sig.trusted_comment, c.key.key_id_hex()};
}

}  // namespace

std::string MinisignPublicKey::key_id_hex() const {
  std::string s;
  char buf[3];
  for (auto it = key_id.rbegin(); it != key_id.rend(); ++it) {
    std::snprintf(buf, sizeof buf, "%02X", *it);
    s += buf;
  }
  return s;
}

std::expected<MinisignPublicKey, SignatureError> parse_minisign_public_key(std::string_view text) {
  std::string file = unwrap_file_text(text);
  auto lines = split_lines(file);
  if (lines.empty()) return std::unexpected(bad_key("empty"));
  std::string_view key_line = lines[0];
  if (starts_with(lines[0], kUntrustedPrefix)) {
    if (lines.size() < 2) return std::unexpected(bad_key("the key line is missing"));
    key_line = lines[1];
  }
  for (std::size_t i = starts_with(lines[0], kUntrustedPrefix) ? 2 : 1; i < lines.size(); ++i)
    if (!trim_bytes(lines[i]).empty()) return std::unexpected(bad_key("unexpected text after the key line"));
  std::string raw;
  if (!decode_base64(trim_bytes(key_line), raw))
    return std::unexpected(bad_key("the key line is not Base64"));
  if (raw.size() != 42) return std::unexpected(bad_key("the key has the wrong length"));
  if (raw.compare(0, 2, "Ed") != 0) return std::unexpected(bad_key("the key is not an Ed25519 key"));
  MinisignPublicKey key;
  copy_bytes(key.key_id, raw, 2);
  copy_bytes(key.key, raw, 10);
  return key;
}

std::expected<MinisignSignature, SignatureError> parse_minisign_signature(std::string_view text) {
  std::string file = unwrap_file_text(text);
  auto lines = split_lines(file);
  if (lines.size() < 4) return std::unexpected(bad_signature("expected four lines"));
  for (std::size_t i = 4; i < lines.size(); ++i)
    if (!trim_bytes(lines[i]).empty())
      return std::unexpected(bad_signature("unexpected text after the fourth line"));
  if (!starts_with(lines[0], kUntrustedPrefix))
    return std::unexpected(bad_signature("the untrusted comment line is missing"));
  if (!starts_with(lines[2], kTrustedPrefix))
    return std::unexpected(bad_signature("the trusted comment line is missing"));

  std::string raw;
  if (!decode_base64(trim_bytes(lines[1]), raw))
    return std::unexpected(bad_signature("the signature line is not Base64"));
  if (raw.size() != 74) return std::unexpected(bad_signature("the signature has the wrong length"));
  MinisignSignature sig;
  if (raw.compare(0, 2, "ED") == 0)
    sig.prehashed = true;
  else if (raw.compare(0, 2, "Ed") != 0)
    return std::unexpected(bad_signature("unsupported signature algorithm"));
  copy_bytes(sig.key_id, raw, 2);
  copy_bytes(sig.signature, raw, 10);
  sig.trusted_comment = std::string(lines[2].substr(kTrustedPrefix.size()));

  std::string global;
  if (!decode_base64(trim_bytes(lines[3]), global))
    return std::unexpected(bad_signature("the global signature line is not Base64"));
  if (global.size() != 64) return std::unexpected(bad_signature("the global signature has the wrong length"));
  copy_bytes(sig.global_signature, global, 0);
  return sig;
}

std::expected<VerifiedUpdate, SignatureError> verify_update_signature(std::span<const std::byte> data,
                                                                      std::string_view signature,
                                                                      std::string_view public_key) {
  auto checked = parse_both(signature, public_key);
  if (!checked) return std::unexpected(checked.error());
  std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(data.data()), data.size());
  if (!checked->sig.prehashed) return finish(*checked, bytes);
  Blake2b512 hash;
  hash.update(bytes.data(), bytes.size());
  std::array<std::uint8_t, 64> digest;
  if (!hash.finish(digest))
    return std::unexpected(
        fail(SignatureError::Kind::FileMismatch, "update signature does not match the file"));
  return finish(*checked, digest);
}

std::expected<VerifiedUpdate, SignatureError> verify_update_file(const std::filesystem::path& file,
                                                                 std::string_view signature,
                                                                 std::string_view public_key) {
  auto checked = parse_both(signature, public_key);
  if (!checked) return std::unexpected(checked.error());
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::unexpected(fail(SignatureError::Kind::Io, "cannot read update file " + file.string()));
  std::vector<std::uint8_t> whole;
  Blake2b512 hash;
  std::vector<char> chunk(1 << 16);
  while (in) {
    in.read(chunk.data(), static_cast<std::streamsize>(chunk.size()));
    auto n = static_cast<std::size_t>(in.gcount());
    if (checked->sig.prehashed)
      hash.update(chunk.data(), n);
    else
      whole.insert(whole.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(n));
  }
  if (in.bad())
    return std::unexpected(fail(SignatureError::Kind::Io, "cannot read update file " + file.string()));
  if (!checked->sig.prehashed) return finish(*checked, whole);
  std::array<std::uint8_t, 64> digest;
  if (!hash.finish(digest))
    return std::unexpected(
        fail(SignatureError::Kind::FileMismatch, "update signature does not match the file"));
  return finish(*checked, digest);
}

}  // namespace quorix_app::context
