// The tamiro 2.4 GHz receiver over a scriptable HID back-end: the arming sequence, the
// keep-alive on the runtime clock, audio reports into the companion audio sink, and the
// session errors with the task's retry.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "app/plugins/companion_device/environment.hpp"
#include "app/plugins/tamiro/audio.hpp"
#include "app/plugins/tamiro/hid_24g.hpp"
#include "core/runtime/clock.hpp"
#include "core/runtime/runtime.hpp"
#include "tests/support/bounded_wait.hpp"
#include "tests/support/device_doubles.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/msbc_reference.hpp"

namespace {

namespace cd = quorix_app::plugins::companion_device;
namespace rx = quorix_app::plugins::tamiro::hid_24g;
namespace audio = quorix_app::plugins::tamiro::audio;
namespace rt = quorix_core::runtime;
using namespace std::chrono_literals;

constexpr const char* kPath = "/dev/hidraw-receiver";

std::vector<std::uint8_t> report_of(std::span<const std::uint8_t> cmd) {
  std::vector<std::uint8_t> r(rx::REPORT_BYTES, 0);
  std::copy(cmd.begin(), cmd.end(), r.begin());
  return r;
}

class TamiroReceiverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    timings_.rx_drain_after_init = 1ms;
    timings_.rx_drain_after_info = 1ms;
    timings_.rx_drain_read = 1ms;
    timings_.rx_read_timeout = 1ms;
    timings_.rx_session_pause = 1ms;
    rt::set_clock_for_testing(&clock_);
    cd::testing::set_environment(hid_, nullptr, &timings_);
    hid_->set_devices({{"/dev/hidraw-kbd", 0x139E, 0x0001, 0x0001, 6, 0},
                       {kPath, 0x139E, 0x0001, 0xFF02, 1, 1},
                       {"/dev/hidraw-second", 0x4C4A, 0x0002, 0xFF02, 1, 1}});
  }
  void TearDown() override {
    cancel_.cancel();
    if (session_.valid()) EXPECT_NO_THROW(quorix_test::get_within(session_));
    audio::detach();
    cd::testing::set_environment(nullptr, nullptr, nullptr);
    rt::set_clock_for_testing(nullptr);
  }

  void start_session() {
    session_ = std::async(std::launch::async, [this] { return rx::io_loop("tamiro-alder", cancel_); });
  }
  // Waits until the receiver is armed and the receive loop runs (the drains before it would
  // take fed reports too).
  void wait_receiving() {
    ASSERT_TRUE(hid_->wait_until([&] { return hid_->writes_to(kPath).size() == 4; }));
    feed({0x00});
  }
  // Feeds a report, then a one-byte marker, and waits until the receive loop has taken both:
  // the report has then been handled, and a whole pass (cancellation and keep-alive checks
  // included) has run since.
  void feed(std::vector<std::uint8_t> report) {
    for (auto& r : {std::move(report), std::vector<std::uint8_t>{0x00}}) {
      hid_->push_report(kPath, r);
      ASSERT_TRUE(hid_->wait_until([&] { return hid_->queued(kPath) == 0; }));
    }
  }

  quorix_test::LogCapture log_{"trace"};
  rt::ManualClock clock_;
  cd::Timings timings_;
  std::shared_ptr<quorix_test::HidDouble> hid_ = std::make_shared<quorix_test::HidDouble>();
  rt::CancellationToken cancel_;
  std::future<std::expected<void, std::string>> session_;
};

TEST_F(TamiroReceiverTest, ArmsTheFirstReceiverWithExact65ByteReportsAndKeepsItAliveEveryTwoSeconds) {
  start_session();
  wait_receiving();
  auto writes = hid_->writes_to(kPath);
  EXPECT_EQ(writes[0], report_of(rx::CMD_INIT));
  EXPECT_EQ(writes[1], report_of(rx::CMD_INIT));
  EXPECT_EQ(writes[2], report_of(rx::CMD_INFO));
  EXPECT_EQ(writes[3], report_of(rx::CMD_AUDIO_START));
  EXPECT_EQ(hid_->opens("/dev/hidraw-second"), 0);
  EXPECT_EQ(hid_->opens("/dev/hidraw-kbd"), 0);

  clock_.advance(1999ms);
  feed({0x01, 0x02, 0x03});
  EXPECT_EQ(hid_->writes_to(kPath).size(), 4u);
  clock_.advance(1ms);
  feed({0x01, 0x02, 0x03});
  ASSERT_EQ(hid_->writes_to(kPath).size(), 5u);
  EXPECT_EQ(hid_->writes_to(kPath)[4], report_of(rx::CMD_KEEPALIVE));
  clock_.advance(2s);
  feed({0x01});
  EXPECT_EQ(hid_->writes_to(kPath).size(), 6u);
}

TEST_F(TamiroReceiverTest, AnAudioReportReachesTheSinkAsOneChunkAndShortReportsAreNotAudio) {
  auto [tx, rx_audio] = rt::mpsc::channel<audio::PcmChunk>(16);
  auto level = audio::attach(std::move(tx));
  start_session();
  wait_receiving();

  // Five bytes with the audio header are a status report; so is anything else.
  feed({0x9D, 0x01, 0x00, 0xAD, 0x00});
  EXPECT_FALSE(rx_audio.try_recv().has_value());
  EXPECT_FALSE(log_.matching("non-audio (5B): 9d 01 00 ad 00").empty());

  const auto frames = quorix_test::msbc_encode(quorix_test::sine_sweep(120));
  ASSERT_EQ(frames.size(), 1u);
  feed(quorix_test::msbc_packet(frames[0]));
  auto chunk = rx_audio.blocking_recv_for(30s);
  ASSERT_TRUE(chunk.has_value());
  EXPECT_EQ(chunk->size(), 240u);
  EXPECT_TRUE(log_.wait_for("tamiro_hid_24g[tamiro-alder]: 🎵 first audio frame decoded (120 samples)"));
}

TEST_F(TamiroReceiverTest, SessionErrorsCarryTheirTexts) {
  struct Case {
    const char* name;
    std::function<void(quorix_test::HidDouble&)> script;
    std::string error_start;
  };
  const std::vector<Case> cases = {
      {"no receiver",
       [](auto& h) {
         h.set_devices({{"/dev/hidraw-kbd", 0x139E, 1, 0x0001, 6, 0}});
       },
       "FF02 vendor interface not found"},
      {"wrong vendor",
       [](auto& h) {
         h.set_devices({{kPath, 0x1234, 1, 0xFF02, 1, 1}});
       },
       "FF02 vendor interface not found"},
      {"no HID layer", [](auto& h) { h.fail_enumeration("no hidraw"); }, "HidApi::new: no hidraw"},
      {"no access", [](auto& h) { h.fail_open(kPath); }, "open: Permission denied"},
      {"unplugged", [](auto& h) { h.fail_reads(kPath); }, "read: device disconnected"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto h = std::make_shared<quorix_test::HidDouble>();
    h->set_devices({{kPath, 0x139E, 0x0001, 0xFF02, 1, 1}});
    c.script(*h);
    cd::testing::set_environment(h, nullptr, &timings_);
    rt::CancellationToken cancel;
    auto result = rx::io_loop("tamiro-alder", cancel);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), c.error_start);
    EXPECT_EQ(h->open_devices(), 0);
  }
}

TEST_F(TamiroReceiverTest, ACancelDuringArmingEndsWithSuccessAndNoFrames) {
  cancel_.cancel();
  auto result = rx::io_loop("tamiro-alder", cancel_);
  EXPECT_TRUE(result.has_value());
  EXPECT_EQ(hid_->writes_to(kPath).size(), 4u);
  EXPECT_EQ(log_.matching("cancel received, exiting io_loop (total_audio_frames=0)").size(), 1u);
}

TEST_F(TamiroReceiverTest, TheTaskRetriesAfterASessionErrorUntilCancelled) {
  hid_->set_devices({});
  rt::Runtime runtime("receiver-test", 1);
  std::promise<void> ended;
  auto task = [](rt::CancellationToken cancel, std::promise<void>& done) -> boost::asio::awaitable<void> {
    auto run = rx::run("tamiro-alder", cancel);
    co_await std::move(run);
    done.set_value();
  };
  runtime.spawn(task(cancel_, ended), "receiver");
  ASSERT_TRUE(hid_->wait_until([&] { return hid_->enumerations() >= 3; }));
  cancel_.cancel();
  EXPECT_NO_THROW(quorix_test::get_within(ended.get_future()));
  EXPECT_GE(
      log_.matching("tamiro_hid_24g[tamiro-alder]: session error: FF02 vendor interface not found").size(),
      2u);
}

}  // namespace
