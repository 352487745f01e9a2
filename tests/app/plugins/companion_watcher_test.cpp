// The device watcher over scriptable HID and Bluetooth back-ends, with a manual clock for the
// ages (retention, staleness, activity) and short pauses between cycles.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <functional>

#include "app/plugins/companion_device/environment.hpp"
#include "app/plugins/companion_device/watcher.hpp"
#include "app/plugins/tamiro/audio.hpp"
#include "app/plugins/tamiro/hid.hpp"
#include "app/plugins/voice_mouse/hid.hpp"
#include "app/framework/app_handle.hpp"
#include "core/runtime/clock.hpp"
#include "core/serde/serde.hpp"
#include "tests/support/device_doubles.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/recorded_events.hpp"
#include "tests/support/uevent.hpp"

namespace {

namespace cd = quorix_app::plugins::companion_device;
namespace platform = quorix_app::platform;
namespace rt = quorix_core::runtime;
using namespace std::chrono_literals;

constexpr const char* kEvent = "companion-device:state-changed";

cd::Timings short_timings() {
  cd::Timings t;
  t.pause_after_scan = 1ms;
  t.pause_without_scan = 1ms;
  t.ble_scan_time = 1ms;
  t.connected_query_poll = 1ms;
  t.connected_query_polls = 1;
  t.rx_drain_after_init = 1ms;
  t.rx_drain_after_info = 1ms;
  t.rx_drain_read = 1ms;
  t.rx_read_timeout = 1ms;
  t.rx_session_pause = 5ms;
  t.vm_idle_sleep = 1ms;
  t.vm_wait_step = 1ms;
  t.gatt_cancel_poll = 8ms;
  t.gatt_session_pause = 5ms;
  return t;
}

platform::HidDeviceInfo hid(std::string path, std::uint16_t vid, std::uint16_t pid, std::uint16_t page) {
  return {std::move(path), vid, pid, page, 0, 0};
}

class CompanionWatcherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(cd::testing::reset());
    quorix_app::plugins::tamiro::hid::testing::reset();
    quorix_app::plugins::voice_mouse::hid::testing::reset();
    rt::set_clock_for_testing(&clock_);
    cd::testing::set_environment(hid_, ble_, &timings_);
    app_.emit = [this](std::string_view event, const nlohmann::ordered_json& payload) {
      events_.record(event, nlohmann::json(payload));
    };
    cd::init(app_);
  }
  void TearDown() override {
    EXPECT_TRUE(cd::testing::reset());
    cd::testing::set_environment(nullptr, nullptr, nullptr);
    rt::set_clock_for_testing(nullptr);
    quorix_app::plugins::tamiro::hid::testing::reset();
    quorix_app::plugins::voice_mouse::hid::testing::reset();
    quorix_app::plugins::tamiro::audio::unregister_cmd_channel();
  }

  // Lets `n` whole cycles run after the current one.
  void cycles(std::uint64_t n) { ASSERT_TRUE(cd::testing::wait_cycles(cd::testing::cycles() + n + 1)); }

  // Waits for a published list satisfying `ok`.
  bool wait_published(const std::function<bool(const nlohmann::json&)>& ok) {
    std::unique_lock lock(events_.mutex);
    return events_.changed.wait_for(lock, 30s, [&] {
      for (auto& [name, payload] : events_.got)
        if (name == kEvent && ok(payload)) return true;
      return false;
    });
  }

  void advance(std::chrono::seconds d) { clock_.advance(d); }

  quorix_test::LogCapture log_{"trace"};
  rt::ManualClock clock_;
  cd::Timings timings_ = short_timings();
  std::shared_ptr<quorix_test::HidDouble> hid_ = std::make_shared<quorix_test::HidDouble>();
  std::shared_ptr<quorix_test::BleDouble> ble_ = std::make_shared<quorix_test::BleDouble>();
  quorix_test::RecordedEvents events_;
  quorix_app::AppHandle app_;
};

TEST_F(CompanionWatcherTest, NoDevicePublishesNothingAndEveryStopPublishesAnEmptyList) {
  cd::start();
  cd::start();
  cycles(3);
  EXPECT_EQ(cd::testing::running_loops(), 1);
  EXPECT_TRUE(events_.named(kEvent).empty());
  EXPECT_EQ(quorix_core::serde::to_json_value(cd::snapshot()).dump(), R"({"watching":true,"devices":[]})");

  cd::stop();
  cd::stop();
  const auto published = events_.named(kEvent);
  ASSERT_EQ(published.size(), 2u);
  EXPECT_EQ(published[0], nlohmann::json::array());
  EXPECT_EQ(published[1], nlohmann::json::array());
  EXPECT_FALSE(cd::snapshot().watching);
}

TEST_F(CompanionWatcherTest,
       AQuickStopAndStartLeavesOneLoopAndTheStoppedRunPublishesNothingAfterItsEmptyList) {
  hid_->set_devices({hid("/dev/hidraw-rx", 0x139E, 0x0001, 0x0001)});
  cd::start();
  ASSERT_TRUE(wait_published([](const nlohmann::json& list) { return list.size() == 1; }));

  for (int i = 0; i < 5; ++i) {
    cd::stop();
    cd::start();
  }
  cycles(2);
  ASSERT_TRUE(hid_->wait_until([] { return cd::testing::running_loops() == 1; }));
  cycles(2);
  EXPECT_EQ(cd::testing::running_loops(), 1);

  cd::stop();
  ASSERT_TRUE(cd::testing::reset());
  EXPECT_EQ(cd::testing::running_loops(), 0);
  EXPECT_EQ(events_.named(kEvent).back(), nlohmann::json::array());
}

TEST_F(CompanionWatcherTest, AVoiceMouseSeenBothWaysIsOneRecordWithOnlyItsOwnLoop) {
  hid_->set_devices(
      {hid("/dev/hidraw-vm", 0x248A, 0x61AB, 0xFF91), hid("/dev/hidraw-vm2", 0x248A, 0x61AB, 0x0001)});
  ble_->set_state(platform::BleAdapterState::PoweredOn);
  ble_->set_adapters({"/org/bluez/hci0"});
  ble_->set_advertising({{std::string("Palomo Dunlin"), "AA:BB:CC:DD:EE:01", "/org/bluez/hci0/dev_1"},
                         {std::nullopt, "AA:BB:CC:DD:EE:02", "/org/bluez/hci0/dev_2"},
                         {std::string("Headphones"), "AA:BB:CC:DD:EE:03", "/org/bluez/hci0/dev_3"}});
  cd::start();
  ASSERT_TRUE(wait_published([](const nlohmann::json& list) { return !list.empty(); }));
  const auto list = events_.named(kEvent).front();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["profile_id"], "voice-mouse-bt");
  EXPECT_EQ(list[0]["link"], "both");
  EXPECT_EQ(list[0]["hid_path"], "/dev/hidraw-vm");
  EXPECT_EQ(list[0]["ble_address"], "AA:BB:CC:DD:EE:01");

  ASSERT_TRUE(log_.wait_for("voice_mouse_hid[voice-mouse-bt]: starting"));
  cycles(2);
  EXPECT_EQ(log_.matching("spawning HID(+GATT) tasks for voice-mouse-bt (link=Both").size(), 1u);
  EXPECT_TRUE(log_.matching("tamiro_gatt[").empty());
  EXPECT_TRUE(log_.matching("tamiro_hid[").empty());
}

TEST_F(CompanionWatcherTest, AReceiverRemoteSeenLaterOverBluetoothTurnsBothWithoutAGattTask) {
  hid_->set_devices({hid("/dev/hidraw-rx", 0x4C4A, 0x1234, 0xFF02)});
  cd::start();
  ASSERT_TRUE(wait_published([](const nlohmann::json& l) {
    return l.size() == 1 && l[0]["link"] == "hid" && l[0]["profile_id"] == "tamiro-alder";
  }));
  ASSERT_TRUE(log_.wait_for("tamiro_hid_24g[tamiro-alder]: starting"));
  ASSERT_TRUE(log_.wait_for("tamiro_hid[tamiro-alder]: starting"));

  ble_->set_state(platform::BleAdapterState::PoweredOn);
  ble_->set_adapters({"/org/bluez/hci0"});
  ble_->set_advertising({{std::string("Tamiro-ALDER 2"), "AA:BB:CC:DD:EE:10", "/org/bluez/hci0/dev_10"}});
  // The advertisement scan waits 30 s while a Bluetooth-capable device has tasks; the clock
  // moves in steps shorter than the staleness limit.
  const int scans_before = ble_->scans();
  for (int i = 0; i < 4 && ble_->scans() == scans_before; ++i) {
    advance(10s);
    cycles(1);
  }
  EXPECT_GT(ble_->scans(), scans_before);
  ASSERT_TRUE(wait_published([](const nlohmann::json& l) {
    return l.size() == 1 && l[0]["link"] == "both" && l[0]["ble_address"] == "AA:BB:CC:DD:EE:10" &&
           l[0]["hid_path"] == "/dev/hidraw-rx";
  }));
  cycles(2);
  EXPECT_TRUE(log_.matching("tamiro_gatt[").empty());
  EXPECT_EQ(log_.matching("spawning HID(+GATT) tasks for tamiro-alder").size(), 1u);
  EXPECT_TRUE(log_.matching("stale").empty());
}

TEST_F(CompanionWatcherTest, AGoneHidDeviceStaysListedForTheRetentionThenItsTasksEnd) {
  hid_->set_devices({hid("/dev/hidraw-24g", 0x248A, 0x60AB, 0xFF91)});
  cd::start();
  ASSERT_TRUE(wait_published([](const nlohmann::json& l) { return l.size() == 1; }));
  hid_->set_devices({});
  cycles(1);

  advance(29s);
  cycles(2);
  EXPECT_EQ(cd::snapshot().devices.size(), 1u);

  advance(2s);
  ASSERT_TRUE(wait_published([](const nlohmann::json& l) { return l.empty(); }));
  EXPECT_TRUE(log_.matching("stale").empty());

  // The entry was last refreshed by the cycle that still listed the device (at 29 s).
  advance(29s);
  ASSERT_TRUE(
      log_.wait_for("companion_device: pid=voice-mouse-24g stale 31s > 30s threshold; cancelling tasks"));
  ASSERT_TRUE(log_.wait_for("companion_device: voice-mouse HID task exited for voice-mouse-24g"));

  // Back again: new tasks under a new entry.
  hid_->set_devices({hid("/dev/hidraw-24g", 0x248A, 0x60AB, 0xFF91)});
  ASSERT_TRUE(hid_->wait_until(
      [&] { return log_.matching("spawning HID(+GATT) tasks for voice-mouse-24g").size() == 2; }));
}

TEST_F(CompanionWatcherTest, ReportedStatusIsPublishedButAFirmwareChangeAloneIsNot) {
  hid_->set_devices({hid("/dev/hidraw-kbd", 0x139E, 0x0002, 0x0001)});
  cd::start();
  ASSERT_TRUE(wait_published([](const nlohmann::json& l) { return l.size() == 1; }));

  cd::set_device_ready("tamiro-alder", true, 50, std::string("0x01"), true);
  ASSERT_TRUE(wait_published([](const nlohmann::json& l) {
    return l.size() == 1 && l[0]["ready"] == true && l[0]["battery_percent"] == 50 &&
           l[0]["firmware"] == "0x01" && l[0]["sample_16k"] == true;
  }));
  const auto published = events_.named(kEvent).size();

  cd::set_device_ready("tamiro-alder", true, std::nullopt, std::string("0x02"), std::nullopt);
  cycles(3);
  EXPECT_EQ(events_.named(kEvent).size(), published);
  EXPECT_EQ(cd::snapshot().devices.at(0).firmware, "0x01");
  EXPECT_EQ(cd::lookup_device_status("tamiro-alder"),
            (cd::DeviceStatusEntry{std::string("0x02"), 50, true, true}));

  cd::record_activity("tamiro-alder");
  ASSERT_TRUE(wait_published([](const nlohmann::json& l) {
    return l.size() == 1 && l[0]["connected"] == true && l[0]["firmware"] == "0x02";
  }));
  advance(30s);
  EXPECT_FALSE(cd::is_alive("tamiro-alder"));
  ASSERT_TRUE(
      wait_published([](const nlohmann::json& l) { return l.size() == 1 && l[0]["connected"] == false; }));

  cd::clear_device_status("tamiro-alder");
  EXPECT_EQ(cd::lookup_device_status("tamiro-alder"), cd::DeviceStatusEntry{});
}

TEST_F(CompanionWatcherTest, WithoutAnyHidLayerOrBluetoothTheWatcherStillRuns) {
  hid_->fail_enumeration("hid_init failed");
  cd::start();
  cycles(2);
  EXPECT_TRUE(cd::snapshot().watching);
  EXPECT_TRUE(events_.named(kEvent).empty());
}

}  // namespace

namespace {

// With nothing to watch the loop sleeps on udev; a real announcement (the null device standing
// for a HID device plugged in) runs the next cycle, which lists the device. The pauses are an
// hour long, so only the announcement can have brought that cycle, and stop() must cut the
// sleep short for the test to end.
TEST_F(CompanionWatcherTest, WithNothingToWatchItSleepsUntilADeviceIsAnnounced) {
  if (::access(quorix_test::kNullDeviceUevent, W_OK) != 0)
    GTEST_SKIP() << "this process may not announce a device (" << quorix_test::kNullDeviceUevent
                 << " needs root)";
  auto events = quorix_app::platform::udev_device_events({"mem"});
  ASSERT_TRUE(events.has_value()) << events.error();
  timings_.pause_after_scan = std::chrono::hours(1);
  timings_.pause_without_scan = std::chrono::hours(1);
  timings_.idle_recheck = std::chrono::hours(1);
  cd::testing::set_environment(hid_, ble_, &timings_, std::move(*events));

  cd::start();
  cycles(0);
  hid_->set_devices({hid("/dev/hidraw-rx", 0x139E, 0x0001, 0x0001)});
  ASSERT_TRUE(quorix_test::announce_device_change());
  EXPECT_TRUE(wait_published([](const nlohmann::json& list) { return list.size() == 1; }));
  // A listed device keeps the loop pausing between cycles; stop() ends that pause too.
  EXPECT_TRUE(cd::testing::reset());
}

}  // namespace
