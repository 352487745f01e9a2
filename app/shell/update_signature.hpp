#pragma once
// Verification of minisign signatures on downloaded updates (Ed25519, over the file itself
// or over its BLAKE2b-512 digest, plus the global signature that binds the trusted comment).
#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

namespace quorix_app::context {

struct SignatureError {
  enum class Kind {
    InvalidPublicKey,  // the key text is not a minisign Ed25519 public key
    InvalidSignature,  // the signature text is not a minisign signature
    KeyMismatch,       // signed with another key than the trusted one
    FileMismatch,      // the bytes are not the ones that were signed
    CommentTampered,   // the trusted comment is not the one that was signed
    Io,                // the update file cannot be read
  };
  Kind kind;
  std::string message;  // display text
};

struct MinisignPublicKey {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> key{};
  // The key id as 16 upper-case hex digits, most significant byte first (minisign prints the
  // same number, without its leading zeros).
  std::string key_id_hex() const;
};

struct MinisignSignature {
  bool prehashed = false;  // "ED": the signature covers the BLAKE2b-512 digest of the file
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 64> signature{};
  std::string trusted_comment;  // without its "trusted comment: " prefix
  std::array<std::uint8_t, 64> global_signature{};
};

struct VerifiedUpdate {
  std::string trusted_comment;
  std::string key_id_hex;
};

// Accepts the key line alone, the public-key file text (comment line and key line), or
// that file text in standard Base64 (the form the updater settings carry).
std::expected<MinisignPublicKey, SignatureError> parse_minisign_public_key(std::string_view text);

// Accepts the signature file text (four lines) or that text in standard Base64.
std::expected<MinisignSignature, SignatureError> parse_minisign_signature(std::string_view text);

// Checks `data` against a signature and a trusted public key, both as text.
std::expected<VerifiedUpdate, SignatureError> verify_update_signature(std::span<const std::byte> data,
                                                                      std::string_view signature,
                                                                      std::string_view public_key);

// The same for a file on disk; a prehashed signature is checked without loading the file whole.
std::expected<VerifiedUpdate, SignatureError> verify_update_file(const std::filesystem::path& file,
                                                                 std::string_view signature,
                                                                 std::string_view public_key);

}  // namespace quorix_app::context
