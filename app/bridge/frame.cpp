#include "app/bridge/frame.hpp"

#include "core/serde/json_tree.hpp"
#include "core/serde/json_write.hpp"

namespace quorix_app::bridge {

std::string encode_binary_frame(const nlohmann::json& header, const std::vector<std::uint8_t>& body) {
  const std::string head = quorix_core::serde::dump_json(header);
  const auto n = static_cast<std::uint32_t>(head.size());
  std::string out;
  out.reserve(4 + head.size() + body.size());
  out.push_back(static_cast<char>((n >> 24) & 0xff));
  out.push_back(static_cast<char>((n >> 16) & 0xff));
  out.push_back(static_cast<char>((n >> 8) & 0xff));
  out.push_back(static_cast<char>(n & 0xff));
  out += head;
  out.append(reinterpret_cast<const char*>(body.data()), body.size());
  return out;
}

namespace {

std::uint64_t header_length(std::string_view frame) {
  const auto* p = reinterpret_cast<const unsigned char*>(frame.data());
  return (std::uint64_t{p[0]} << 24) | (std::uint64_t{p[1]} << 16) | (std::uint64_t{p[2]} << 8) |
         std::uint64_t{p[3]};
}

}  // namespace

std::string_view binary_frame_header(std::string_view frame) {
  if (frame.size() < 4) return {};
  return frame.substr(4, header_length(frame));
}

std::expected<BinaryFrame, std::string> decode_binary_frame(std::string_view frame) {
  if (frame.size() < 4) return std::unexpected(std::string("binary frame shorter than its length prefix"));
  const std::uint64_t n = header_length(frame);
  if (n > frame.size() - 4) return std::unexpected(std::string("binary frame header runs past the frame"));
  BinaryFrame out;
  auto header = quorix_core::serde::parse_json_tree(frame.substr(4, n));
  if (!header) return std::unexpected("binary frame header: " + header.error());
  if (!header->is_object()) return std::unexpected(std::string("binary frame header is not a JSON object"));
  out.header = std::move(*header);
  auto rest = frame.substr(4 + n);
  out.body.assign(rest.begin(), rest.end());
  return out;
}

}  // namespace quorix_app::bridge
