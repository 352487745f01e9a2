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
    auto opened = platform::udev_device_events({"hidraw", "bluetooth"});
    if (opened) {
      EVENTS = std::move(*opened);
    } else {
      quorix_core::runtime::log::debug("quorix_app::plugins::companion_device",
                                       "companion_device: no device events ({}); rescanning", opened.error());
    }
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
