#pragma once
// What the companion-device code runs on: the HID and Bluetooth back-ends and one record of
// every pause, poll and age limit. Tests install doubles and shorter pauses; ages are always
// read from the runtime clock, so a test's manual clock moves them.
#include <chrono>
#include <memory>

#include "app/platform/ble.hpp"
#include "app/platform/device_events.hpp"
#include "app/platform/hid.hpp"

namespace quorix_app::plugins::companion_device {

using std::chrono::milliseconds;

struct Timings {
  // Device watcher.
  milliseconds pause_after_scan{1500};
  milliseconds pause_without_scan{4500};
  milliseconds ble_scan_time{3000};
  milliseconds ble_scan_throttle{30000};
  milliseconds retention{30000};
  milliseconds alive_window{30000};
  // The connected-device query waits this often this long for the adapter to be powered on.
  // The Bluetooth service answers with the adapter's settled state at once (and announces a
  // later power-on, which wakes the watcher), so the wait only cost an idle desktop without
  // Bluetooth a second of polling every cycle: none by default.
  milliseconds connected_query_poll{50};
  int connected_query_polls = 0;
  // With nothing to watch (no device listed, no device task; and no Bluetooth adapter where the
  // Bluetooth service's announcements cannot be heard) the watcher sleeps until udev or the
  // Bluetooth service announces a device; this often it looks anyway, for what nobody announces
  // (a remote that only advertises).
  milliseconds idle_recheck{60000};
  // tamiro GATT link.
  milliseconds gatt_cancel_poll{200};
  milliseconds gatt_heartbeat{1400};
  milliseconds gatt_session_pause{3000};
  // tamiro 2.4 GHz receiver.
  milliseconds rx_init_gap{1};
  milliseconds rx_drain_after_init{1000};
  milliseconds rx_drain_after_info{500};
  milliseconds rx_drain_read{30};
  milliseconds rx_read_timeout{50};
  milliseconds rx_keepalive{2000};
  milliseconds rx_stats_window{5000};
  milliseconds rx_session_pause{3000};
  // Voice mouse.
  milliseconds vm_busy_sleep{5};
  milliseconds vm_idle_sleep{50};
  milliseconds vm_recent_report{200};
  milliseconds vm_stats_window{5000};
  milliseconds vm_wait_step{100};
  int vm_wait_steps = 30;
  milliseconds vm_end_delay{80};
  milliseconds vm_repeat_filter{100};
};

const Timings& timings();
std::shared_ptr<platform::HidBackend> hid_backend();
std::shared_ptr<platform::BleCentral> ble_central();
// udev's announcements for HID and Bluetooth devices and the Bluetooth service's own; null
// where neither can be heard, and the watcher then looks again every few seconds.
std::shared_ptr<platform::DeviceEvents> device_events();

namespace testing {
// Replaces the back-ends and the timings (null restores the real ones). The caller keeps the
// timings alive while any companion code may read them. Doubles come without device events
// unless `events` is given; restoring the real back-ends restores udev's.
void set_environment(std::shared_ptr<platform::HidBackend> hid, std::shared_ptr<platform::BleCentral> ble,
                     const Timings* timings, std::shared_ptr<platform::DeviceEvents> events = nullptr);
}  // namespace testing

}  // namespace quorix_app::plugins::companion_device
