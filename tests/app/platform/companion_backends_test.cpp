// The real HID and Bluetooth back-ends on a machine without companion hardware (as in CI):
// they answer with empty results or errors, never a crash.
#include <gtest/gtest.h>

#include <filesystem>

#include "app/platform/ble.hpp"
#include "app/platform/hid.hpp"

namespace {

namespace platform = quorix_app::platform;

bool any_entry(const std::filesystem::path& dir, std::string_view prefix) {
  std::error_code ec;
  if (!std::filesystem::exists(dir, ec)) return false;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec))
    if (e.path().filename().string().starts_with(prefix)) return true;
  return false;
}

TEST(CompanionBackends, HidapiEnumeratesWithoutErrorAndRefusesAMissingPath) {
  auto backend = platform::default_hid_backend();
  auto list = backend->enumerate();
  ASSERT_TRUE(list.has_value()) << list.error();
  if (!any_entry("/dev", "hidraw")) EXPECT_TRUE(list->empty());
  // A second enumeration works as well: the library's set-up is done once and kept.
  EXPECT_TRUE(backend->enumerate().has_value());
  auto opened = backend->open_path("/dev/hidraw-not-there");
  ASSERT_FALSE(opened.has_value());
  EXPECT_FALSE(opened.error().empty());
}

TEST(CompanionBackends, BluezWithoutAnAdapterAnswersLikeAMachineWithoutBluetooth) {
  if (any_entry("/sys/class/bluetooth", "hci")) GTEST_SKIP() << "this machine has a Bluetooth adapter";
  for (auto central :
       {platform::default_ble_central(), platform::make_bluez_central("unix:path=/nonexistent/bus")}) {
    EXPECT_EQ(central->adapter_state(), platform::BleAdapterState::Unsupported);
    auto adapters = central->adapters();
    ASSERT_TRUE(adapters.has_value());
    EXPECT_TRUE(adapters->empty());
    const std::uint16_t services[] = {0xAE50, 0x1812};
    EXPECT_TRUE(central->connected_with_services(services).empty());
  }
}

}  // namespace
