#pragma once
// Binary bridge frames carry raw bodies: a 4-byte big-endian length N, N bytes of a JSON
// header, then the raw bytes.
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace quorix_app::bridge {

struct BinaryFrame {
  nlohmann::json header;
  std::vector<std::uint8_t> body;
};

std::string encode_binary_frame(const nlohmann::json& header, const std::vector<std::uint8_t>& body);
std::expected<BinaryFrame, std::string> decode_binary_frame(std::string_view frame);
// The header's text as far as the frame holds it (empty when even the length is missing).
std::string_view binary_frame_header(std::string_view frame);

}  // namespace quorix_app::bridge
