#include "app/bridge/frame.hpp"

namespace quorix_app::bridge {

std::string encode_binary_frame(const nlohmann::json& header, const std::vector<std::uint8_t>& body) {
  const std::string head = header.dump();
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

std::expected<BinaryFrame, std::string> decode_binary_frame(std::string_view frame) {
  if (frame.size() < 4) return std::unexpected(std::string("binary frame shorter than its length prefix"));
  const auto* p = reinterpret_cast<const unsigned char*>(frame.data());
  const std::uint64_t n = (std::uint64_t{p[0]} << 24) | (std::uint64_t{p[1]} << 16) |
                          (std::uint64_t{p[2]} << 8) | std::uint64_t{p[3]};
  if (n > frame.size() - 4) return std::unexpected(std::string("binary frame header runs past the frame"));
  BinaryFrame out;
  out.header = nlohmann::json::parse(frame.substr(4, n), nullptr, /*allow_exceptions=*/false);
  if (out.header.is_discarded() || !out.header.is_object())
    return std::unexpected(std::string("binary frame header is not a JSON object"));
  auto rest = frame.substr(4 + n);
  out.body.assign(rest.begin(), rest.end());
  return out;
}

}  // namespace quorix_app::bridge
