#pragma once
// Battery and model reports of the companion devices, kept per profile id for the front-end's
// snapshot and announced as `companion-device:status`.
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/serde/serde.hpp"

namespace quorix_app {
struct AppHandle;
}

namespace quorix_app::plugins::tamiro::gatt {

struct DeviceStatusSnapshot {
  std::optional<std::string> model;
  std::optional<std::uint8_t> battery_percent;
  std::optional<std::uint8_t> battery_sub;
  bool operator==(const DeviceStatusSnapshot&) const = default;
};

// Only the keys that are present: "battery_percent", "battery_sub", "model".
nlohmann::ordered_json to_json(const DeviceStatusSnapshot& snapshot);

// A 0x54 status payload of the device `profile_id`: logged, cached, and announced once a key
// listener has provided the application handle (cached silently before that).
void dispatch_status_event(std::string_view profile_id, std::span<const std::uint8_t> payload);

// Updates the cache (a percent replaces the battery sub as well, absent when not given) and
// announces the report to every window.
void emit_device_status(const AppHandle& app, std::string_view profile_id, std::string_view kind,
                        std::optional<std::uint8_t> percent, std::optional<std::uint8_t> sub,
                        std::optional<std::string> model);

// A copy of the cache.
std::map<std::string, DeviceStatusSnapshot> status_snapshot_all();
// The snapshot as the front-end command answers it: an object keyed by profile id.
nlohmann::ordered_json status_snapshot_json();

namespace testing {
// Empties the cache, which otherwise lives as long as the process.
void clear_cache();
}  // namespace testing

}  // namespace quorix_app::plugins::tamiro::gatt
