// The companion-device profile table: matching by Bluetooth LE name and by HID identity, the
// detected-device record, and the two front-end commands.
#include <gtest/gtest.h>

#include "app/commands/devices.hpp"
#include "app/plugins/companion_device/environment.hpp"
#include "app/plugins/companion_device/profiles.hpp"
#include "app/plugins/companion_device/watcher.hpp"
#include "app/plugins/tamiro/device_status.hpp"
#include "tests/app/commands/command_fixture.hpp"
#include "tests/support/device_doubles.hpp"

namespace {

namespace cd = quorix_app::plugins::companion_device;

std::optional<std::string> id_of(const std::optional<cd::DeviceProfile>& p) {
  return p ? std::optional<std::string>(std::string(p->id)) : std::nullopt;
}

TEST(DeviceProfiles, MatchByBluetoothName) {
  const struct {
    const char* label;
    std::string name;
    std::optional<std::string> id;
  } cases[] = {
      {"lower case", "alder", "tamiro-alder"},
      {"mixed case with suffix", "Alder 2", "tamiro-alder"},
      {"inside other text", "xx-ALDER-yy", "tamiro-alder"},
      {"fragment only", "ALDE", std::nullopt},
      {"earlier row wins", "BIRCH ALDER", "tamiro-alder"},
      {"birch", "my birch", "tamiro-birch"},
      {"cedar", "CEDAR-01", "tamiro-cedar"},
      {"palomo in mixed case", "pALoMo Dunlin", "voice-mouse-bt"},
      {"the 2.4 GHz mouse has no name", "Dunlin (2.4G)", std::nullopt},
      {"full-width letter", "\xEF\xBC\xA1LDER", std::nullopt},  // U+FF21 FULLWIDTH A
      {"empty", "", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(id_of(cd::match_profile_by_ble_name(c.name)), c.id);
  }
}

TEST(DeviceProfiles, MatchByHidIdentity) {
  const struct {
    std::uint16_t vendor, product;
    std::optional<std::string> id;
  } cases[] = {
      {0x139E, 0x1234, "tamiro-alder"},    {0x9E13, 0x0000, "tamiro-alder"},
      {0x4C4A, 0x0000, "tamiro-alder"},    {0x4A4C, 0xFFFF, "tamiro-alder"},
      {0x248A, 0x60AB, "voice-mouse-24g"}, {0x248A, 0x61AB, "voice-mouse-bt"},
      {0x248A, 0x0001, std::nullopt},      {0x1234, 0x60AB, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.vendor << ":" << c.product);
    EXPECT_EQ(id_of(cd::match_profile_by_hid(c.vendor, c.product)), c.id);
  }
}

TEST(DeviceProfiles, LookupByIdIsExact) {
  EXPECT_EQ(id_of(cd::profile_by_id("voice-mouse-bt")), "voice-mouse-bt");
  EXPECT_EQ(id_of(cd::profile_by_id("Tamiro-alder")), std::nullopt);
  EXPECT_EQ(id_of(cd::profile_by_id("tamiro-alder ")), std::nullopt);
  EXPECT_EQ(id_of(cd::profile_by_id("")), std::nullopt);
}

TEST(DetectedDevice, FreshRecordSerialisesEveryKeyInOrder) {
  const auto device = cd::DetectedDevice::from_profile(*cd::profile_by_id("tamiro-alder"), cd::LinkKind::Both,
                                                       "AA:BB:CC:DD:EE:FF", std::nullopt);
  EXPECT_EQ(
      quorix_core::serde::to_json(device, -1),
      R"({"profile_id":"tamiro-alder","brand":"Tamiro / Orvane","model":"ALDER","ui_component":"tamiro-alder",)"
      R"("features":["dictation","translation","assistant","wheel"],"link":"both","ble_address":"AA:BB:CC:DD:EE:FF",)"
      R"("hid_path":null,"connected":false,"ready":null,"battery_percent":null,"firmware":null,"sample_16k":null})");
  EXPECT_EQ(cd::debug_name(device.link), "Both");
}

TEST(DetectedDevice, EqualityIgnoresDescriptiveFieldsAndFirmware) {
  const auto base = cd::DetectedDevice::from_profile(*cd::profile_by_id("voice-mouse-bt"), cd::LinkKind::Hid,
                                                     std::nullopt, "/dev/hidraw3");
  const struct {
    const char* label;
    void (*change)(cd::DetectedDevice&);
    bool equal;
  } cases[] = {
      {"firmware", [](cd::DetectedDevice& d) { d.firmware = "0x12"; }, true},
      {"brand", [](cd::DetectedDevice& d) { d.brand = "Other"; }, true},
      {"features", [](cd::DetectedDevice& d) { d.features.clear(); }, true},
      {"connected", [](cd::DetectedDevice& d) { d.connected = true; }, false},
      {"ready reported false", [](cd::DetectedDevice& d) { d.ready = false; }, false},
      {"battery", [](cd::DetectedDevice& d) { d.battery_percent = 0; }, false},
      {"sample rate", [](cd::DetectedDevice& d) { d.sample_16k = false; }, false},
      {"link", [](cd::DetectedDevice& d) { d.link = cd::LinkKind::Both; }, false},
      {"address", [](cd::DetectedDevice& d) { d.ble_address = "x"; }, false},
      {"path", [](cd::DetectedDevice& d) { d.hid_path.reset(); }, false},
      {"profile", [](cd::DetectedDevice& d) { d.profile_id = "voice-mouse-24g"; }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto changed = base;
    c.change(changed);
    EXPECT_EQ(changed == base, c.equal);
  }
}

TEST(WatcherSnapshot, Serialises) {
  cd::WatcherSnapshot snapshot{true, {}};
  EXPECT_EQ(quorix_core::serde::to_json(snapshot, -1), R"({"watching":true,"devices":[]})");
}

class DeviceCommandsTest : public quorix_test::CommandFixture {};

TEST_F(DeviceCommandsTest, SupportedListHasTheFiveModelsInTableOrder) {
  auto answer = call("companion_device_list_supported", nlohmann::json::object());
  ASSERT_TRUE(answer.has_value()) << answer.error();
  const auto& rows = std::get<0>(*answer);
  ASSERT_EQ(rows.size(), 5u);
  const char* ids[] = {"tamiro-alder", "tamiro-birch", "tamiro-cedar", "voice-mouse-24g", "voice-mouse-bt"};
  for (std::size_t i = 0; i < 5; ++i) {
    SCOPED_TRACE(ids[i]);
    EXPECT_EQ(rows[i]["id"], ids[i]);
    EXPECT_EQ(rows[i]["features"].size(), i == 0 ? 4u : 3u);
  }
  EXPECT_EQ(
      rows[3].dump(),
      R"j({"id":"voice-mouse-24g","brand":"Palomo","model":"Dunlin (2.4G)","ui_component":"voice-mouse",)j"
      R"j("features":["dictation","translation","assistant"]})j");
}

TEST_F(DeviceCommandsTest, StatusSnapshotStartsEmptyAndShowsWhatDevicesReported) {
  quorix_app::plugins::tamiro::gatt::testing::clear_cache();
  auto empty = call("companion_device_get_status_snapshot", nlohmann::json::object());
  ASSERT_TRUE(empty.has_value()) << empty.error();
  EXPECT_EQ(std::get<0>(*empty).dump(), "{}");

  quorix_app::plugins::tamiro::gatt::dispatch_status_event("tamiro-cedar",
                                                           std::vector<std::uint8_t>{0x04, 0x2A, 0x01});
  quorix_app::plugins::tamiro::gatt::dispatch_status_event("tamiro-alder",
                                                           std::vector<std::uint8_t>{0x0B, 'X', '9'});
  auto filled = call("companion_device_get_status_snapshot", nlohmann::json::object());
  ASSERT_TRUE(filled.has_value()) << filled.error();
  EXPECT_EQ(std::get<0>(*filled).dump(),
            R"({"tamiro-alder":{"model":"X9"},"tamiro-cedar":{"battery_percent":42,"battery_sub":1}})");
}

}  // namespace

class WatcherCommandsTest : public quorix_test::CommandFixture {
 protected:
  void SetUp() override {
    CommandFixture::SetUp();
    timings_.pause_after_scan = timings_.pause_without_scan = timings_.ble_scan_time =
        std::chrono::milliseconds(1);
    timings_.connected_query_polls = 0;
    quorix_app::plugins::companion_device::testing::set_environment(hid_, ble_, &timings_);
  }
  void TearDown() override {
    EXPECT_TRUE(quorix_app::plugins::companion_device::testing::reset());
    quorix_app::plugins::companion_device::testing::set_environment(nullptr, nullptr, nullptr);
    CommandFixture::TearDown();
  }
  std::string state() {
    auto answer = call("companion_device_get_state", nlohmann::json::object());
    EXPECT_TRUE(answer.has_value());
    return answer ? std::get<0>(*answer).dump() : std::string();
  }

  quorix_app::plugins::companion_device::Timings timings_;
  std::shared_ptr<quorix_test::HidDouble> hid_ = std::make_shared<quorix_test::HidDouble>();
  std::shared_ptr<quorix_test::BleDouble> ble_ = std::make_shared<quorix_test::BleDouble>();
};

TEST_F(WatcherCommandsTest, StartAndStopTheWatcherAndReportItsState) {
  EXPECT_EQ(state(), R"({"watching":false,"devices":[]})");
  auto started = call("companion_device_start_watcher", nlohmann::json::object());
  ASSERT_TRUE(started.has_value());
  EXPECT_EQ(std::get<0>(*started), nullptr);
  EXPECT_EQ(state(), R"({"watching":true,"devices":[]})");
  auto stopped = call("companion_device_stop_watcher", nlohmann::json::object());
  ASSERT_TRUE(stopped.has_value());
  EXPECT_EQ(std::get<0>(*stopped), nullptr);
  EXPECT_EQ(state(), R"({"watching":false,"devices":[]})");
}
