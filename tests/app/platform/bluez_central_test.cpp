// The BlueZ central against a scriptable BlueZ (python3-dbusmock's bluez5 template) on a
// private D-Bus daemon: adapters, the advertisement scan, the connected-device query and a
// GATT client's notifications and command writes, as BlueZ's D-Bus interfaces describe them.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>

#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "app/framework/app_handle.hpp"
#include "app/platform/ble.hpp"
#include "app/platform/device_events.hpp"
#include "app/plugins/companion_device/environment.hpp"
#include "app/plugins/companion_device/watcher.hpp"
#include "app/plugins/tamiro/audio.hpp"
#include "app/plugins/tamiro/gatt.hpp"
#include "core/runtime/clock.hpp"
#include "tests/support/bounded_wait.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/device_doubles.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/msbc_reference.hpp"
#include "tests/support/recorded_events.hpp"
#include "tests/support/temp_home.hpp"

namespace {

namespace platform = quorix_app::platform;
namespace cd = quorix_app::plugins::companion_device;
namespace audio = quorix_app::plugins::tamiro::audio;
namespace gatt = quorix_app::plugins::tamiro::gatt;
namespace rt = quorix_core::runtime;
using namespace std::chrono_literals;

constexpr const char* kPython = "/usr/bin/python3";

std::string shell_quote(const std::string& arg) {
  std::string out = "'";
  for (char c : arg) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

class BluezCentralTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::filesystem::exists("/usr/bin/dbus-daemon") ||
        std::system((std::string(kPython) + " -c 'import dbusmock' 2>/dev/null").c_str()) != 0)
      GTEST_SKIP() << "dbus-daemon or python3-dbusmock is not installed (scripts/install-deps)";
    const auto socket = dir_.path() / "bus";
    address_ = "unix:path=" + socket.string();
    std::ofstream(dir_.path() / "bus.conf")
        << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
           " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
           "<busconfig><type>custom</type><listen>"
        << address_
        << "</listen><auth>EXTERNAL</auth><policy context=\"default\"><allow send_destination=\"*\"/>"
           "<allow receive_sender=\"*\"/><allow own=\"*\"/></policy></busconfig>\n";
    daemon_.emplace(
        "/usr/bin/dbus-daemon",
        std::vector<std::string>{"--nofork", "--config-file=" + (dir_.path() / "bus.conf").string()},
        dir_.path(), dir_.path() / "daemon.log");
    ASSERT_TRUE(quorix_test::wait_for_file(socket, 30s));
    env_.emplace("DBUS_SYSTEM_BUS_ADDRESS", address_);
    mock_.emplace(kPython, std::vector<std::string>{"-m", "dbusmock", "--system", "-t", "bluez5"},
                  dir_.path(), dir_.path() / "mock.log");
    ASSERT_EQ(
        std::system(("gdbus wait --address " + shell_quote(address_) + " --timeout 30 org.bluez").c_str()),
        0);
    central_ = platform::make_bluez_central(address_);
  }

  // Calls a method of the scriptable BlueZ; its printed answer.
  std::string call(const std::string& path, const std::string& method,
                   const std::vector<std::string>& args = {}) {
    std::string cmd = "gdbus call --address " + shell_quote(address_) + " --dest org.bluez --object-path " +
                      shell_quote(path) + " --method " + shell_quote(method);
    for (const auto& a : args) cmd += " " + shell_quote(a);
    cmd += " 2>&1";
    std::string out;
    if (FILE* p = popen(cmd.c_str(), "r")) {
      char buffer[512];
      while (std::fgets(buffer, sizeof buffer, p)) out += buffer;
      const int status = pclose(p);
      EXPECT_EQ(status, 0) << cmd << "\n" << out;
    }
    return out;
  }

  std::string add_connected_remote(const std::string& address, const std::string& name,
                                   std::uint16_t service) {
    const std::string path = "/org/bluez/hci0/dev_" + [&] {
      std::string s = address;
      std::replace(s.begin(), s.end(), ':', '_');
      return s;
    }();
    call("/", "org.bluez.Mock.AddDevice", {"hci0", address, name});
    call(path, "org.freedesktop.DBus.Mock.UpdateProperties",
         {"org.bluez.Device1",
          "{'Connected': <true>, 'UUIDs': <['" + platform::ble_uuid_128(service) + "']>}"});
    return path;
  }

  void add_gatt(const std::string& device) {
    call("/", "org.freedesktop.DBus.Mock.AddObject",
         {device + "/service0001", "org.bluez.GattService1",
          "{'UUID': <'" + platform::ble_uuid_128(0xAE50) + "'>, 'Device': <objectpath '" + device +
              "'>, 'Primary': <true>}",
          "@a(ssss) []"});
    const std::string methods =
        "[('StartNotify', '', '', ''), ('StopNotify', '', '', ''), ('WriteValue', 'aya{sv}', '', '')]";
    const auto add_char = [&](const std::string& suffix, std::uint16_t id, const std::string& flags) {
      call("/", "org.freedesktop.DBus.Mock.AddObject",
           {device + "/service0001/" + suffix, "org.bluez.GattCharacteristic1",
            "{'UUID': <'" + platform::ble_uuid_128(id) + "'>, 'Service': <objectpath '" + device +
                "/service0001'>, 'Flags': <[" + flags + "]>}",
            methods});
    };
    add_char("char0002", 0xAE51, "'write-without-response'");
    add_char("char0004", 0xAE42, "'notify'");
  }
  void emit_value(const std::string& characteristic, const std::vector<std::uint8_t>& value) {
    std::string bytes;
    for (auto b : value) bytes += (bytes.empty() ? "byte " : ", ") + std::to_string(b);
    call(characteristic, "org.freedesktop.DBus.Mock.EmitSignal",
         {"org.freedesktop.DBus.Properties", "PropertiesChanged", "sa{sv}as",
          "[<'org.bluez.GattCharacteristic1'>, <{'Value': <[" + bytes + "]>}>, <@as []>]"});
  }

  quorix_test::LogCapture log_{"trace"};
  quorix_test::TempDir dir_;
  std::string address_;
  std::optional<quorix_test::ChildProcess> daemon_;
  std::optional<quorix_test::ScopedEnv> env_;
  std::optional<quorix_test::ChildProcess> mock_;
  std::shared_ptr<platform::BleCentral> central_;
};

TEST_F(BluezCentralTest, WithoutAnAdapterNothingIsFoundAndTheStateSaysSo) {
  EXPECT_EQ(central_->adapter_state(), platform::BleAdapterState::Unsupported);
  EXPECT_EQ(central_->adapters(), std::vector<std::string>{});
  const std::uint16_t services[] = {0xAE50, 0x1812};
  EXPECT_TRUE(central_->connected_with_services(services).empty());
}

TEST_F(BluezCentralTest, TheScanFindsNamedDevicesWithTheirAddresses) {
  call("/", "org.bluez.Mock.AddAdapter", {"hci0", "desk"});
  call("/", "org.bluez.Mock.AddDevice", {"hci0", "11:22:33:44:55:66", "Tamiro-ALDER 2"});
  call("/", "org.bluez.Mock.AddDevice", {"hci0", "11:22:33:44:55:77", "Kitchen speaker"});
  EXPECT_EQ(central_->adapter_state(), platform::BleAdapterState::PoweredOn);
  auto adapters = central_->adapters();
  ASSERT_TRUE(adapters.has_value());
  ASSERT_EQ(*adapters, std::vector<std::string>{"/org/bluez/hci0"});
  ASSERT_TRUE(central_->start_scan(adapters->front()).has_value());
  EXPECT_TRUE(central_->stop_scan(adapters->front()).has_value());
  auto seen = central_->peripherals(adapters->front());
  ASSERT_TRUE(seen.has_value());
  ASSERT_EQ(seen->size(), 2u);
  auto alder = std::find_if(seen->begin(), seen->end(), [](auto& p) { return p.name == "Tamiro-ALDER 2"; });
  ASSERT_NE(alder, seen->end());
  EXPECT_EQ(alder->address, "11:22:33:44:55:66");

  call("/org/bluez/hci0", "org.freedesktop.DBus.Mock.UpdateProperties",
       {"org.bluez.Adapter1", "{'Powered': <false>}"});
  EXPECT_EQ(central_->adapter_state(), platform::BleAdapterState::PoweredOff);
}

TEST_F(BluezCentralTest, OnlyConnectedDevicesOfferingTheServicesAreListed) {
  call("/", "org.bluez.Mock.AddAdapter", {"hci0", "desk"});
  add_connected_remote("11:22:33:44:55:66", "Tamiro-ALDER 2", 0xAE50);
  add_connected_remote("11:22:33:44:55:88", "Headset", 0x110B);
  call("/", "org.bluez.Mock.AddDevice", {"hci0", "11:22:33:44:55:99", "Tamiro-BIRCH"});  // not connected
  const std::uint16_t services[] = {0xAE50, 0x1812};
  auto connected = central_->connected_with_services(services);
  ASSERT_EQ(connected.size(), 1u);
  EXPECT_EQ(connected[0].name, "Tamiro-ALDER 2");
  EXPECT_EQ(connected[0].address, "11:22:33:44:55:66");
}

TEST_F(BluezCentralTest, AGattClientSubscribesWritesCommandsAndSeesValueChanges) {
  call("/", "org.bluez.Mock.AddAdapter", {"hci0", "desk"});
  const auto device = add_connected_remote("11:22:33:44:55:66", "Tamiro-ALDER 2", 0xAE50);
  add_gatt(device);
  const std::uint16_t services[] = {0xAE50};
  auto connected = central_->connected_with_services(services);
  ASSERT_EQ(connected.size(), 1u);
  auto client = central_->open_gatt(connected[0]);
  ASSERT_TRUE(client.has_value()) << client.error();
  auto found = (*client)->services();
  ASSERT_TRUE(found.has_value()) << found.error();
  ASSERT_EQ(found->size(), 1u);
  ASSERT_EQ(found->at(0).characteristics.size(), 2u);
  const auto& cmd = found->at(0).characteristics[0];
  const auto& audio = found->at(0).characteristics[1];
  EXPECT_EQ(cmd.properties, 0x04);
  EXPECT_EQ(audio.properties, 0x10);

  ASSERT_TRUE((*client)->start_notify(audio.id).has_value());
  const std::uint8_t init[] = {0x9D, 0xA5, 0x5A, 0x06, 0x01, 0xFF};
  ASSERT_TRUE((*client)->write_command(cmd.id, init).has_value());
  const auto calls = call(cmd.id, "org.freedesktop.DBus.Mock.GetMethodCalls", {"WriteValue"});
  EXPECT_NE(calls.find("<[byte 0x9d, 0xa5, 0x5a, 0x06, 0x01, 0xff]>, <{'type': <'command'>}>"),
            std::string::npos)
      << calls;

  emit_value(audio.id, {0x9D, 0x01, 0x10});
  std::optional<platform::GattEvent> event;
  for (int i = 0; i < 300 && !event; ++i) event = (*client)->next_event(100ms);
  ASSERT_TRUE(event.has_value());
  const auto* value = std::get_if<platform::GattValueChanged>(&*event);
  ASSERT_NE(value, nullptr);
  EXPECT_EQ(value->characteristic_id, audio.id);
  EXPECT_EQ(value->value, (std::vector<std::uint8_t>{0x9D, 0x01, 0x10}));

  call(device, "org.freedesktop.DBus.Mock.UpdateProperties", {"org.bluez.Device1", "{'Connected': <false>}"});
  event.reset();
  for (int i = 0; i < 300 && !event; ++i) event = (*client)->next_event(100ms);
  ASSERT_TRUE(event.has_value());
  EXPECT_TRUE(std::holds_alternative<platform::GattDisconnected>(*event));
}

TEST_F(BluezCentralTest, ASessionOnTheSystemConnectedRemoteWritesItsStartUpCommandOnceAndDecodesItsAudio) {
  call("/", "org.bluez.Mock.AddAdapter", {"hci0", "desk"});
  const auto device = add_connected_remote("11:22:33:44:55:66", "Tamiro-ALDER 2", 0xAE50);
  add_gatt(device);
  cd::Timings timings;
  timings.gatt_heartbeat = std::chrono::hours(1);
  cd::testing::set_environment(nullptr, central_, &timings);
  auto [tx, rx_audio] = rt::mpsc::channel<audio::PcmChunk>(16);
  auto level = audio::attach(std::move(tx));
  rt::CancellationToken cancel;
  auto session = std::async(std::launch::async, [&] { gatt::run_session("tamiro-alder", "ALDER", cancel); });

  ASSERT_TRUE(log_.wait_for("tamiro_gatt[tamiro-alder]: notify ON"));
  ASSERT_TRUE(log_.wait_for("tamiro_gatt[tamiro-alder]: CMD_INIT written to AE51 (6 bytes)"));
  const auto calls =
      call(device + "/service0001/char0002", "org.freedesktop.DBus.Mock.GetMethodCalls", {"WriteValue"});
  // One write, of the start-up command, as a command (write without response).
  std::size_t writes = 0;
  for (auto at = calls.find("<{'type': <'command'>}>"); at != std::string::npos;
       at = calls.find("<{'type': <'command'>}>", at + 1))
    ++writes;
  EXPECT_EQ(writes, 1u) << calls;
  EXPECT_NE(calls.find("<[byte 0x9d, 0xa5, 0x5a, 0x06, 0x01, 0xff]>, <{'type': <'command'>}>"),
            std::string::npos);

  const auto frames = quorix_test::msbc_encode(quorix_test::sine_sweep(120));
  emit_value(device + "/service0001/char0004", quorix_test::msbc_packet(frames.at(0)));
  auto chunk = rx_audio.blocking_recv_for(30s);
  ASSERT_TRUE(chunk.has_value());
  EXPECT_EQ(chunk->size(), 240u);

  // BlueZ reports the remote gone: the session ends by itself.
  call(device, "org.freedesktop.DBus.Mock.UpdateProperties", {"org.bluez.Device1", "{'Connected': <false>}"});
  EXPECT_NO_THROW(quorix_test::get_within(session));
  cancel.cancel();
  audio::detach();
  audio::unregister_cmd_channel();
  cd::testing::set_environment(nullptr, nullptr, nullptr);
  // The link is the system's: the session neither connected nor disconnected the device.
  EXPECT_EQ(call(device, "org.freedesktop.DBus.Mock.GetMethodCalls", {"Connect"}), "(@a(tav) [],)\n");
  EXPECT_EQ(call(device, "org.freedesktop.DBus.Mock.GetMethodCalls", {"Disconnect"}), "(@a(tav) [],)\n");
}

// The device watcher on the Bluetooth service's own announcements. It starts with no adapter,
// so it finds nothing and sleeps (its look without an announcement is an hour away); an
// adapter and a remote that connects are announced, and the remote is listed at once. Removed
// from the service, it leaves the list once its retention (shortened here) has passed, and its
// tasks end.
TEST_F(BluezCentralTest, TheWatcherListsARemoteTheServiceAnnouncesAndLetsARemovedOneGo) {
  auto source = platform::bluez_event_source(address_);
  ASSERT_TRUE(source) << source.error();
  std::vector<std::unique_ptr<platform::DeviceEventSource>> sources;
  sources.push_back(std::move(*source));
  std::shared_ptr<platform::DeviceEvents> events = platform::device_events_of(std::move(sources));
  ASSERT_TRUE(events && events->announces_bluetooth_links());
  cd::Timings timings;  // the real pace
  timings.idle_recheck = std::chrono::hours(1);
  timings.retention = 1s;
  ASSERT_TRUE(cd::testing::reset());
  cd::testing::set_environment(std::make_shared<quorix_test::HidDouble>(), central_, &timings, events);
  quorix_test::RecordedEvents published;
  quorix_app::AppHandle app;
  app.emit = [&](std::string_view event, const nlohmann::ordered_json& payload) {
    published.record(event, nlohmann::json(payload));
  };
  cd::init(app);
  const auto wait_list = [&](std::chrono::milliseconds limit, auto ok) {
    std::unique_lock lock(published.mutex);
    return published.changed.wait_for(lock, limit, [&] {
      return !published.got.empty() && published.got.back().first == cd::STATE_CHANGED_EVENT &&
             ok(published.got.back().second);
    });
  };

  cd::start();
  ASSERT_TRUE(cd::testing::wait_cycles(1));
  call("/", "org.bluez.Mock.AddAdapter", {"hci0", "desk"});
  const auto device = add_connected_remote("11:22:33:44:55:66", "Tamiro-ALDER 2", 0xAE50);
  EXPECT_TRUE(wait_list(3000ms,
                        [](const nlohmann::json& list) {
                          return list.size() == 1 && list[0]["profile_id"] == "tamiro-alder" &&
                                 list[0]["link"] == "ble" && list[0]["ble_address"] == "11:22:33:44:55:66";
                        }))
      << published.named(std::string(cd::STATE_CHANGED_EVENT)).size() << " lists published";

  call("/org/bluez/hci0", "org.bluez.Adapter1.RemoveDevice", {"objectpath '" + device + "'"});
  EXPECT_TRUE(wait_list(20000ms, [](const nlohmann::json& list) { return list.empty(); }));
  EXPECT_TRUE(log_.wait_for("companion_device: tamiro_gatt task exited for tamiro-alder"));
  EXPECT_TRUE(cd::testing::reset());
  cd::testing::set_environment(nullptr, nullptr, nullptr);
  audio::unregister_cmd_channel();
}

// The session's own clock, moved by the test. It also counts the session thread's readings,
// so the test knows the session has seen a time before it looks at what the session did.
class SteppedClock final : public rt::Clock {
 public:
  std::chrono::system_clock::time_point wall_now() const override { return std::chrono::system_clock::now(); }
  std::chrono::steady_clock::time_point mono_now() const override {
    std::lock_guard lock(mutex_);
    if (std::this_thread::get_id() == reader_) {
      ++reads_;
      read_.notify_all();
    }
    return now_;
  }
  void count_reads_of_this_thread() {
    std::lock_guard lock(mutex_);
    reader_ = std::this_thread::get_id();
  }
  void advance(std::chrono::milliseconds by) {
    std::lock_guard lock(mutex_);
    now_ += by;
  }
  // Waits until the counted thread read the clock `more` times from now on.
  bool wait_reads(std::size_t more) {
    std::unique_lock lock(mutex_);
    const std::size_t target = reads_ + more;
    return read_.wait_for(lock, 30s, [&] { return reads_ >= target; });
  }

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable read_;
  mutable std::size_t reads_ = 0;
  std::thread::id reader_;
  std::chrono::steady_clock::time_point now_{std::chrono::hours(1)};
};

TEST_F(BluezCentralTest, TheSessionWritesItsHeartbeatEvery1400Ms) {
  call("/", "org.bluez.Mock.AddAdapter", {"hci0", "desk"});
  const auto device = add_connected_remote("11:22:33:44:55:66", "Tamiro-ALDER 2", 0xAE50);
  add_gatt(device);
  const cd::Timings timings;  // the real ones
  ASSERT_EQ(timings.gatt_heartbeat, std::chrono::milliseconds(1400));
  cd::testing::set_environment(nullptr, central_, &timings);
  SteppedClock clock;
  rt::set_clock_for_testing(&clock);
  rt::CancellationToken cancel;
  auto session = std::async(std::launch::async, [&] {
    clock.count_reads_of_this_thread();
    gatt::run_session("tamiro-alder", "ALDER", cancel);
  });
  ASSERT_TRUE(log_.wait_for("tamiro_gatt[tamiro-alder]: CMD_INIT written to AE51"));
  // Once connected the session sets its first beat's time and then looks at the clock on every
  // turn of its loop: two readings with the time unmoved.
  ASSERT_TRUE(clock.wait_reads(2));

  // Each beat is due 1400 ms after the one before (the first, after the start): a millisecond
  // before, nothing is written; at the time, the beat.
  constexpr std::string_view kBeat = "tamiro_gatt[tamiro-alder]: CMD_HEARTBEAT_ON written to AE51 (7 bytes)";
  for (std::size_t beat = 1; beat <= 3; ++beat) {
    SCOPED_TRACE("beat " + std::to_string(beat));
    clock.advance(1399ms);
    // The first reading after the move saw it; the session acted on it before the second.
    ASSERT_TRUE(clock.wait_reads(2));
    EXPECT_EQ(log_.matching(kBeat).size(), beat - 1);
    clock.advance(1ms);
    EXPECT_TRUE(log_.wait_for_count(kBeat, beat, 10s));
  }
  cancel.cancel();
  EXPECT_NO_THROW(quorix_test::get_within(session));
  rt::set_clock_for_testing(nullptr);
  cd::testing::set_environment(nullptr, nullptr, nullptr);
  audio::unregister_cmd_channel();
  // BlueZ got them as commands to AE51, after the start-up command.
  const auto calls =
      call(device + "/service0001/char0002", "org.freedesktop.DBus.Mock.GetMethodCalls", {"WriteValue"});
  std::size_t heartbeats = 0;
  const std::string beat_bytes = "<[byte 0x9d, 0xa5, 0x5a, 0x07, 0x03, 0x01, 0xff]>, <{'type': <'command'>}>";
  for (auto at = calls.find(beat_bytes); at != std::string::npos; at = calls.find(beat_bytes, at + 1))
    ++heartbeats;
  EXPECT_EQ(heartbeats, 3u) << calls;
  EXPECT_LT(calls.find("<[byte 0x9d, 0xa5, 0x5a, 0x06, 0x01, 0xff]>"), calls.find(beat_bytes)) << calls;
}

}  // namespace
