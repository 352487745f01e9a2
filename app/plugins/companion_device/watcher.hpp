#pragma once
// The device watcher: finds the companion devices present (HID interfaces, a Bluetooth LE
// advertisement scan, the devices the system holds connected), publishes them to the
// front-end as `companion-device:state-changed`, runs the tasks that talk to each device on a
// thread and single-threaded runtime of its own, ends them once the device has been gone long
// enough, and keeps the status the device tasks report.
//
//   companion_device::init(app);   // the handle events go through
//   companion_device::start();     // idempotent while running
//   auto state = companion_device::snapshot();
//   companion_device::stop();      // ends every device task, publishes []
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/plugins/companion_device/profiles.hpp"

namespace quorix_app {
struct AppHandle;
}

namespace quorix_app::plugins::companion_device {

inline constexpr std::string_view STATE_CHANGED_EVENT = "companion-device:state-changed";

struct DeviceStatusEntry {
  std::optional<std::string> firmware;
  std::optional<std::uint8_t> battery_percent;
  std::optional<bool> ready;
  std::optional<bool> sample_16k;
  bool operator==(const DeviceStatusEntry&) const = default;
};

void init(const AppHandle& app);
void start();
void stop();
WatcherSnapshot snapshot();

// Called by the device tasks.
void record_activity(std::string_view profile_id);
bool is_alive(std::string_view profile_id);
void update_battery(std::string_view profile_id, std::uint8_t percent);
void set_device_ready(std::string_view profile_id, bool ready, std::optional<std::uint8_t> battery_percent,
                      std::optional<std::string> firmware, std::optional<bool> sample_16k);
void clear_device_status(std::string_view profile_id);
DeviceStatusEntry lookup_device_status(std::string_view profile_id);

// Emits `companion-device:state-changed` with the list; nothing without a handle.
void emit_state(const std::vector<DetectedDevice>& devices);

// One HID enumeration matched against the profiles; none when the HID layer cannot be used.
std::optional<std::vector<DetectedDevice>> scan_hid();
// The devices the system holds connected with the tamiro service or the HID service; none
// while Bluetooth is not powered on.
std::optional<std::vector<DetectedDevice>> scan_connected();

namespace testing {
// Stops the watcher, waits for its thread to finish (true when it did), and forgets the handle.
bool reset();
// Cycles completed by watcher loops since the process started.
std::uint64_t cycles();
// Waits until `count` cycles have been completed; false when the limit passed first.
bool wait_cycles(std::uint64_t count);
// Watcher loops running now.
int running_loops();
}  // namespace testing

}  // namespace quorix_app::plugins::companion_device
