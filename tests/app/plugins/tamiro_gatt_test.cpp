// The tamiro GATT session over a scriptable Bluetooth central: which connected remote a session
// takes, discovery with its one start-up command, microphone commands, notifications into the
// frame layer, and the end of a session by disconnect or cancellation.
#include <gtest/gtest.h>

#include <future>

#include "app/plugins/companion_device/environment.hpp"
#include "app/plugins/tamiro/audio.hpp"
#include "app/plugins/tamiro/gatt.hpp"
#include "core/runtime/runtime.hpp"
#include "tests/support/bounded_wait.hpp"
#include "tests/support/device_doubles.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/msbc_reference.hpp"

namespace {

namespace cd = quorix_app::plugins::companion_device;
namespace gatt = quorix_app::plugins::tamiro::gatt;
namespace audio = quorix_app::plugins::tamiro::audio;
namespace platform = quorix_app::platform;
namespace rt = quorix_core::runtime;
using namespace std::chrono_literals;

constexpr const char* kAlder = "/org/bluez/hci0/dev_A";
constexpr const char* kBirch = "/org/bluez/hci0/dev_B";

std::string uuid(std::uint16_t id) { return platform::ble_uuid_128(id); }

// AE51 in two services: the session writes its start-up command once, to the first.
quorix_test::BleDouble::GattDevice remote(const std::string& dev) {
  return {{{uuid(0xAE50),
            {{uuid(0xAE51), 0x04, dev + "/s1/c51"},
             {uuid(0xAE52), 0x12, dev + "/s1/c52"},
             {uuid(0xAE42), 0x10, dev + "/s1/c42"},
             {uuid(0x2A19), 0x02, dev + "/s1/c19"}}},
           {uuid(0xFF00), {{uuid(0xAE51), 0x0C, dev + "/s2/c51"}, {uuid(0xAE42), 0x02, dev + "/s2/c42"}}}}};
}

class TamiroGattTest : public ::testing::Test {
 protected:
  void SetUp() override {
    timings_.gatt_cancel_poll = 8ms;
    timings_.gatt_session_pause = 1ms;
    timings_.gatt_heartbeat = std::chrono::hours(1);
    cd::testing::set_environment(nullptr, ble_, &timings_);
    ble_->set_gatt(kAlder, remote(kAlder));
    ble_->set_gatt(kBirch, remote(kBirch));
    ble_->set_connected({{std::string("Tamiro-BIRCH"), "AA:00:00:00:00:0B", kBirch},
                         {std::string("Tamiro-ALDER 2"), "AA:00:00:00:00:0A", kAlder}});
  }
  void TearDown() override {
    cancel_.cancel();
    for (auto& s : sessions_) EXPECT_NO_THROW(quorix_test::get_within(s));
    audio::detach();
    audio::unregister_cmd_channel();
    cd::testing::set_environment(nullptr, nullptr, nullptr);
  }

  void start_session(std::string profile, std::string pattern) {
    sessions_.push_back(std::async(
        std::launch::async, [this, profile, pattern] { gatt::run_session(profile, pattern, cancel_); }));
  }
  std::vector<std::vector<std::uint8_t>> writes_to(const std::string& characteristic) {
    std::vector<std::vector<std::uint8_t>> out;
    for (auto& w : ble_->writes())
      if (w.characteristic == characteristic) out.push_back(w.bytes);
    return out;
  }
  static std::vector<std::uint8_t> bytes(std::span<const std::uint8_t> b) { return {b.begin(), b.end()}; }

  quorix_test::LogCapture log_{"trace"};
  cd::Timings timings_;
  std::shared_ptr<quorix_test::BleDouble> ble_ = std::make_shared<quorix_test::BleDouble>();
  rt::CancellationToken cancel_;
  std::vector<std::future<void>> sessions_;
};

TEST_F(TamiroGattTest, DiscoveryWritesTheStartUpCommandOnceAndSubscribesOnlyNotifyingTargets) {
  ble_->set_state(platform::BleAdapterState::PoweredOn);
  start_session("tamiro-alder", "ALDER");
  ASSERT_TRUE(log_.wait_for("tamiro_gatt[tamiro-alder]: CMD_INIT written to AE51 (6 bytes)"));
  EXPECT_EQ(ble_->gatt_opens(kAlder), 1);
  EXPECT_EQ(ble_->gatt_opens(kBirch), 0);
  EXPECT_EQ(writes_to(std::string(kAlder) + "/s1/c51"),
            (std::vector<std::vector<std::uint8_t>>{bytes(gatt::CMD_INIT)}));
  EXPECT_EQ(ble_->notified(),
            (std::vector<std::string>{std::string(kAlder) + "/s1/c52", std::string(kAlder) + "/s1/c42"}));

  // The later AE51 is the one commands go to.
  ASSERT_TRUE(audio::broadcast(audio::TamiroCmd::AudioStart));
  ASSERT_TRUE(ble_->wait_until([&] { return writes_to(std::string(kAlder) + "/s2/c51").size() == 1; }));
  EXPECT_EQ(writes_to(std::string(kAlder) + "/s2/c51")[0], bytes(gatt::CMD_AUDIO_START));
}

TEST_F(TamiroGattTest, TwoRemotesEachTakeTheirOwnDevice) {
  ble_->set_state(platform::BleAdapterState::PoweredOn);
  start_session("tamiro-alder", "ALDER");
  start_session("tamiro-birch", "BIRCH");
  ASSERT_TRUE(
      ble_->wait_until([&] { return ble_->gatt_opens(kAlder) == 1 && ble_->gatt_opens(kBirch) == 1; }));
  ASSERT_TRUE(ble_->wait_until([&] { return ble_->writes().size() == 2; }));
  EXPECT_EQ(writes_to(std::string(kAlder) + "/s1/c51").size(), 1u);
  EXPECT_EQ(writes_to(std::string(kBirch) + "/s1/c51").size(), 1u);
}

TEST_F(TamiroGattTest, WithoutAnAdapterTheSessionOnlyWarnsUntilBluetoothComesUp) {
  start_session("tamiro-alder", "ALDER");
  ASSERT_TRUE(log_.wait_for("tamiro_gatt[tamiro-alder]: centralManagerDidUpdateState raw=2"));
  ASSERT_TRUE(audio::broadcast(audio::TamiroCmd::AudioStart));
  ASSERT_TRUE(
      log_.wait_for("tamiro_gatt[tamiro-alder]: CMD_AUDIO_START requested but peripheral not connected"));
  EXPECT_EQ(ble_->gatt_opens(kAlder), 0);

  ble_->set_state(platform::BleAdapterState::PoweredOn);
  ASSERT_TRUE(log_.wait_for("tamiro_gatt[tamiro-alder]: CMD_INIT written to AE51"));
  // The command dropped before the connection is not repeated.
  EXPECT_TRUE(writes_to(std::string(kAlder) + "/s2/c51").empty());
}

TEST_F(TamiroGattTest, NotificationsReachTheFrameLayerAndTheSink) {
  auto [tx, rx_audio] = rt::mpsc::channel<audio::PcmChunk>(16);
  auto level = audio::attach(std::move(tx));
  ble_->set_state(platform::BleAdapterState::PoweredOn);
  start_session("tamiro-alder", "ALDER");
  ASSERT_TRUE(log_.wait_for("CMD_INIT written"));

  const auto frames = quorix_test::msbc_encode(quorix_test::sine_sweep(240));
  std::vector<std::uint8_t> value;
  for (unsigned i = 0; i < frames.size(); ++i) {
    auto packet = quorix_test::msbc_packet(frames[i], i);
    value.insert(value.end(), packet.begin(), packet.end());
  }
  ble_->push_value(kAlder, std::string(kAlder) + "/s1/c42", value);
  auto chunk = rx_audio.blocking_recv_for(30s);
  ASSERT_TRUE(chunk.has_value());
  EXPECT_EQ(chunk->size(), 480u);

  ble_->push_value(kAlder, std::string(kAlder) + "/s1/c52", {0x9D, 0xA5, 0x5A, 0x06, 0x0F, 0x55, 0xFF});
  EXPECT_TRUE(log_.wait_for("tamiro_gatt[tamiro-alder]: battery=85%"));
}

TEST_F(TamiroGattTest, ADisconnectEndsTheSessionAndTheTaskStartsANewOne) {
  ble_->set_state(platform::BleAdapterState::PoweredOn);
  rt::Runtime runtime("gatt-test", 1);
  std::promise<void> ended;
  auto task = [](rt::CancellationToken cancel, std::promise<void>& done) -> boost::asio::awaitable<void> {
    auto run = gatt::run("tamiro-alder", "ALDER", std::string("AA:00:00:00:00:0A"), cancel);
    co_await std::move(run);
    done.set_value();
  };
  runtime.spawn(task(cancel_, ended), "gatt");
  ASSERT_TRUE(ble_->wait_until([&] { return ble_->gatt_opens(kAlder) == 1 && ble_->writes().size() == 1; }));
  ble_->disconnect(kAlder);
  ASSERT_TRUE(ble_->wait_until([&] { return ble_->gatt_opens(kAlder) == 2; }));
  EXPECT_FALSE(
      log_.matching("tamiro_gatt[tamiro-alder]: didDisconnectPeripheral error=Some(\"link lost\")").empty());
  EXPECT_FALSE(log_.matching("tamiro_gatt[tamiro-alder]: macOS session ended").empty());

  cancel_.cancel();
  EXPECT_NO_THROW(quorix_test::get_within(ended.get_future()));
  EXPECT_EQ(ble_->open_clients(), 0);
}

}  // namespace
