#pragma once
// The voice mouse over HID: opens its collections, asks for its device information, opens and
// closes its microphone on the companion microphone commands, decodes its audio for the
// companion audio sink, reports battery and readiness, and turns its buttons into the start and
// end of dictation, translation and assistant sessions.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/runtime/cancellation.hpp"

namespace quorix_app {
struct AppHandle;
}

namespace quorix_app::plugins::voice_mouse::hid {

inline constexpr std::uint16_t VENDOR_ID = 0x248A;
inline constexpr std::uint8_t CMD_DEVICE_INFO = 0x01;
inline constexpr std::uint8_t CMD_OPEN_MIC = 0x04;
inline constexpr std::uint8_t CMD_CLOSE_MIC = 0x05;

// The product id a profile selects; none for a profile that is not a voice mouse.
std::optional<std::uint16_t> product_id_for(std::string_view profile_id);
// The command frame: 21 bytes for "voice-mouse-bt", 33 otherwise.
std::vector<std::uint8_t> command_frame(std::string_view profile_id, std::uint8_t cmd);

// Runs the receive loop on a thread of its own until `cancel`, then clears the device's status.
boost::asio::awaitable<void> run(AppHandle app, std::string profile_id, std::optional<std::string> hid_path,
                                 quorix_core::runtime::CancellationToken cancel);

// The blocking receive loop; returns only after `cancel`.
void io_loop(const std::string& profile_id, std::optional<std::string> hid_path,
             const quorix_core::runtime::CancellationToken& cancel);

// Whether the mouse of `profile_id` last reported 16 kHz audio.
bool sample_16k(std::string_view profile_id);

namespace testing {
// Forgets the handle, the sample rates and the repeat filter.
void reset();
}  // namespace testing

}  // namespace quorix_app::plugins::voice_mouse::hid
