#include "app/plugins/companion_device/environment.hpp"

#include <atomic>
#include <mutex>

namespace quorix_app::plugins::companion_device {
namespace {

const Timings DEFAULT_TIMINGS{};
std::atomic<const Timings*> TIMINGS{&DEFAULT_TIMINGS};
std::mutex backends_mutex;
std::shared_ptr<platform::HidBackend> HID;
std::shared_ptr<platform::BleCentral> BLE;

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

namespace testing {
void set_environment(std::shared_ptr<platform::HidBackend> hid, std::shared_ptr<platform::BleCentral> ble,
                     const Timings* timings) {
  {
    std::lock_guard lock(backends_mutex);
    HID = std::move(hid);
    BLE = std::move(ble);
  }
  TIMINGS.store(timings ? timings : &DEFAULT_TIMINGS, std::memory_order_release);
}
}  // namespace testing

}  // namespace quorix_app::plugins::companion_device
