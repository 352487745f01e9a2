#include "core/text/base64.hpp"

#include <algorithm>
#include <climits>

#include <openssl/evp.h>

namespace quorix_core::text {
namespace {

bool in_alphabet(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

}  // namespace

bool decode_base64(std::string_view text, std::string& out) {
  out.clear();
  if (text.size() % 4 != 0 || text.size() > static_cast<std::size_t>(INT_MAX)) return false;
  // EVP_DecodeBlock skips surrounding white space, decodes "=" as zero bits and always yields
  // three bytes a group, so the shape is checked here and the padding taken off afterwards.
  // Any "=" left inside the data (a third one, or padding before the end) fails the alphabet.
  std::size_t data = text.size();
  while (data > 0 && text.size() - data < 2 && text[data - 1] == '=') --data;
  for (std::size_t i = 0; i < data; ++i)
    if (!in_alphabet(text[i])) return false;
  const std::size_t padding = text.size() - data;
  if (text.empty()) return true;

  std::string decoded(text.size() / 4 * 3, '\0');
  const int n =
      EVP_DecodeBlock(reinterpret_cast<unsigned char*>(decoded.data()),
                      reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (n < 0 || static_cast<std::size_t>(n) != decoded.size()) return false;
  decoded.resize(decoded.size() - padding);
  out = std::move(decoded);
  return true;
}

std::expected<std::string, std::string> decode_base64_checked(std::string_view text) {
  if (text.size() % 4 != 0) return std::unexpected("invalid length " + std::to_string(text.size()));
  std::size_t data = text.size();
  while (data > 0 && text.size() - data < 2 && text[data - 1] == '=') --data;
  for (std::size_t i = 0; i < data; ++i) {
    if (text[i] == '=') return std::unexpected(std::string("invalid padding"));
    if (!in_alphabet(text[i])) return std::unexpected("invalid character at offset " + std::to_string(i));
  }
  const std::size_t padding = text.size() - data;
  // The bits a padded group leaves over must be zero, so every byte string has one encoding.
  if (padding > 0) {
    const char last = text[data - 1];
    const std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    const auto value = alphabet.find(last);
    const unsigned spare = padding == 1 ? 0x3u : 0xFu;
    if (value == std::string_view::npos || (value & spare) != 0)
      return std::unexpected(std::string("invalid padding"));
  }
  std::string out;
  if (!decode_base64(text, out)) return std::unexpected(std::string("invalid padding"));
  return out;
}

std::string encode_base64(std::string_view bytes) {
  std::string out;
  // EVP_EncodeBlock takes an int length: long inputs go in slices of whole three-byte groups.
  constexpr std::size_t kSlice = 3 * (1u << 28);
  for (std::size_t at = 0; at < bytes.size(); at += kSlice) {
    const std::size_t n = std::min(kSlice, bytes.size() - at);
    const std::size_t before = out.size();
    out.resize(before + (n + 2) / 3 * 4 + 1);
    const int written =
        EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data() + before),
                        reinterpret_cast<const unsigned char*>(bytes.data() + at), static_cast<int>(n));
    out.resize(before + static_cast<std::size_t>(written));
  }
  return out;
}

}  // namespace quorix_core::text
