#include "app/plugins/companion_device/environment.hpp"

#include <atomic>
#include <mutex>

#include "core/runtime/logging.hpp"

namespace quorix_app::plugins::companion_device {
namespace {

const Timings DEFAULT_TIMINGS{};
std::atomic<const Timings*> TIMINGS{&DEFAULT_TIMINGS};
std::mutex backends_mutex;
std::shared_ptr<platform::HidBackend> HID;
std::shared_ptr<platform::BleCentral> BLE;
std::shared_ptr<platform::DeviceEvents> EVENTS;
bool events_chosen = false;  // EVENTS holds the answer, null included

}  // namespace

const Timings& timings() { return *TIMINGS.load(std::memory_order_acquire); }

std::shared_ptr<platform::HidBackend> hid_backend() {
  std::lock_guard lock(backends_mutex);
  if (!HID) HID = platform::default_hid_backend();
  return HID;
}

std::shared_ptr<platform::BleCentral> ble_central() {
  std::lock_guard lock(backends_mutex);
  if (!BLE) BLE = platform::default_ble_central();
  return BLE;
}

std::shared_ptr<platform::DeviceEvents> device_events() {
  std::lock_guard lock(backends_mutex);
  if (!events_chosen) {
    events_chosen = true;
    constexpr std::string_view kLog = "quorix_app::plugins::companion_device";
    std::vector<std::unique_ptr<platform::DeviceEventSource>> sources;
    if (auto udev = platform::udev_event_source({"hidraw", "bluetooth"}))
      sources.push_back(std::move(*udev));
    else
      quorix_core::runtime::log::debug(kLog, "companion_device: no udev events ({})", udev.error());
    // udev announces adapters but not the links of Bluetooth LE devices: those only the
    // Bluetooth service tells.
    if (auto bluez = platform::bluez_event_source())
      sources.push_back(std::move(*bluez));
    else
      quorix_core::runtime::log::debug(kLog, "companion_device: no Bluetooth service events ({})",
                                       bluez.error());
    if (!sources.empty()) EVENTS = platform::device_events_of(std::move(sources));
    if (!EVENTS) quorix_core::runtime::log::debug(kLog, "companion_device: no device events; rescanning");
  }
  return EVENTS;
}

namespace testing {
void set_environment(std::shared_ptr<platform::HidBackend> hid, std::shared_ptr<platform::BleCentral> ble,
                     const Timings* timings, std::shared_ptr<platform::DeviceEvents> events) {
  {
    std::lock_guard lock(backends_mutex);
    const bool doubles = hid || ble || timings || events;
    HID = std::move(hid);
    BLE = std::move(ble);
    EVENTS = std::move(events);
    events_chosen = doubles;
  }
  TIMINGS.store(timings ? timings : &DEFAULT_TIMINGS, std::memory_order_release);
}
}  // namespace testing

}  // namespace quorix_app::plugins::companion_device
