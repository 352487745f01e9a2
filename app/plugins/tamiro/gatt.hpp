#pragma once
// The tamiro remote over Bluetooth LE GATT: a session takes a remote the system already holds
// connected, subscribes to its audio and control characteristics, writes its start-up,
// microphone and heartbeat commands, and hands every notification to the frame layer. Every
// event and every write of one session happen on that session's thread, in order.
#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/runtime/cancellation.hpp"

namespace quorix_app::plugins::tamiro::gatt {

inline constexpr std::uint16_t SERVICE_AE50 = 0xAE50;
inline constexpr std::array<std::uint8_t, 6> CMD_INIT{0x9D, 0xA5, 0x5A, 0x06, 0x01, 0xFF};
inline constexpr std::array<std::uint8_t, 6> CMD_AUDIO_START{0x9D, 0xA5, 0x5A, 0x05, 0x0A, 0xFF};
inline constexpr std::array<std::uint8_t, 7> CMD_HEARTBEAT_ON{0x9D, 0xA5, 0x5A, 0x07, 0x03, 0x01, 0xFF};

// Alternates sessions and pauses until `cancel`. The name pattern picks the connected device.
boost::asio::awaitable<void> run(std::string profile_id, std::string name_pattern,
                                 std::optional<std::string> ble_address,
                                 quorix_core::runtime::CancellationToken cancel);

// One blocking session: returns after a disconnect or cancellation, with everything it
// started stopped.
void run_session(const std::string& profile_id, const std::string& name_pattern,
                 const quorix_core::runtime::CancellationToken& cancel);

}  // namespace quorix_app::plugins::tamiro::gatt
