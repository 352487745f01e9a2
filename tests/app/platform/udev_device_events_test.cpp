// udev's monitor on the kernel's real announcements: the null device announced again stands
// for a device plugged in (no HID device can be made on these machines).
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "app/platform/device_events.hpp"
#include "tests/support/uevent.hpp"

namespace {

namespace platform = quorix_app::platform;
using namespace std::chrono_literals;

std::unique_ptr<platform::DeviceEvents> open_for(const char* subsystem) {
  auto opened = platform::udev_device_events({subsystem});
  EXPECT_TRUE(opened.has_value()) << opened.error();
  return opened ? std::move(*opened) : nullptr;
}

TEST(UdevDeviceEvents, WakesForItsSubsystemOnlyAndForAnInterrupt) {
  auto mem = open_for("mem");
  auto hidraw = open_for("hidraw");
  ASSERT_TRUE(mem && hidraw);
  if (!quorix_test::announce_device_change())
    GTEST_SKIP() << "this process may not announce a device (" << quorix_test::kNullDeviceUevent
                 << " needs root)";

  EXPECT_TRUE(mem->wait(30s)) << "the announcement of the null device never came";
  // What came is taken whole: nothing is left for the next wait.
  EXPECT_FALSE(mem->wait(0ms));
  // Nothing of the null device concerns a monitor of HID devices.
  EXPECT_FALSE(hidraw->wait(300ms));

  // An interrupt ends a wait before its limit, and one sent before a wait ends that wait.
  constexpr auto kLimit = 60s;
  std::thread interrupter([&] {
    std::this_thread::sleep_for(50ms);  // plays a stop() arriving while the watcher sleeps
    hidraw->interrupt();
  });
  auto started = std::chrono::steady_clock::now();
  EXPECT_FALSE(hidraw->wait(kLimit));
  EXPECT_LT(std::chrono::steady_clock::now() - started, kLimit) << "the interrupt did not end the wait";
  interrupter.join();
  hidraw->interrupt();
  started = std::chrono::steady_clock::now();
  EXPECT_FALSE(hidraw->wait(kLimit));
  EXPECT_LT(std::chrono::steady_clock::now() - started, kLimit) << "an early interrupt was lost";
}

}  // namespace
