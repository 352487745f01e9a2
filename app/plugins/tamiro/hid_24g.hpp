#pragma once
// The tamiro remote's 2.4 GHz USB receiver: its vendor interface on usage page 0xFF02 is armed
// with a fixed command sequence, kept alive, and its audio reports (mSBC packets) are decoded
// into PCM chunks for the companion audio sink.
#include <array>
#include <cstdint>
#include <expected>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/runtime/cancellation.hpp"

namespace quorix_app::plugins::tamiro::hid_24g {

inline constexpr std::size_t REPORT_BYTES = 65;
// Command bytes from byte 0 (the report number) of the 65-byte output report.
inline constexpr std::array<std::uint8_t, 7> CMD_INIT{0x00, 0xA5, 0x5A, 0x06, 0x52, 0x01, 0xFF};
inline constexpr std::array<std::uint8_t, 9> CMD_INFO{0x00, 0xA5, 0x5A, 0x08, 0x52, 0x04, 0x14, 0x05, 0xFF};
inline constexpr std::array<std::uint8_t, 8> CMD_AUDIO_START{0x00, 0x9D, 0xA5, 0x5A, 0x05, 0x0A, 0x00, 0xFF};
inline constexpr std::array<std::uint8_t, 8> CMD_KEEPALIVE{0x00, 0xA5, 0x5A, 0x07, 0x52, 0x03, 0x01, 0xFF};

// Retries a session every pause until `cancel`.
boost::asio::awaitable<void> run(std::string profile_id, quorix_core::runtime::CancellationToken cancel);

// One blocking session, enumeration to the end of the receive loop; success only when it ended
// by cancellation.
std::expected<void, std::string> io_loop(const std::string& profile_id,
                                         const quorix_core::runtime::CancellationToken& cancel);

}  // namespace quorix_app::plugins::tamiro::hid_24g
