// The voice mouse's receive loop over a scriptable HID back-end: opening its collections,
// command frames, device information and heartbeats, audio into the companion audio sink,
// the buttons with their repeat filter, and reopening after every collection failed.
#include <gtest/gtest.h>

#include <future>

#include "app/plugins/companion_device/environment.hpp"
#include "app/plugins/companion_device/watcher.hpp"
#include "app/plugins/tamiro/audio.hpp"
#include "app/plugins/tamiro/device_status.hpp"
#include "app/plugins/tamiro/hid.hpp"
#include "app/plugins/voice_mouse/hid.hpp"
#include "app/framework/app_handle.hpp"
#include "core/runtime/clock.hpp"
#include "core/runtime/runtime.hpp"
#include "tests/support/bounded_wait.hpp"
#include "tests/support/device_doubles.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/recorded_events.hpp"

namespace {

namespace cd = quorix_app::plugins::companion_device;
namespace vm = quorix_app::plugins::voice_mouse::hid;
namespace audio = quorix_app::plugins::tamiro::audio;
namespace thid = quorix_app::plugins::tamiro::hid;
namespace rt = quorix_core::runtime;
using namespace std::chrono_literals;

constexpr const char* kVendor = "/dev/hidraw-vm-ff91";
constexpr const char* kMouse = "/dev/hidraw-vm-mouse";
constexpr const char* kOther = "/dev/hidraw-vm-ff00";

std::vector<std::uint8_t> cmd_report(std::uint8_t code, std::vector<std::uint8_t> payload = {}) {
  std::vector<std::uint8_t> r{0x0C, 0xAF, static_cast<std::uint8_t>(payload.size()), code};
  r.insert(r.end(), payload.begin(), payload.end());
  return r;
}

std::vector<std::uint8_t> device_info(std::uint8_t flags) {
  std::vector<std::uint8_t> payload{'S', 'N', '1', '2', '3', '4', ' ', ' ', 0, 0};  // serial
  payload.insert(payload.end(), {flags, 0x33, 0x02, 87, 0x07, 0xAB, 0x61});
  return cmd_report(0x01, payload);
}

// Stands in for the session owners; each end notes the microphone command the mouse's link
// had been given by then.
struct Sessions {
  std::mutex mutex;
  std::vector<std::string> starts;
  std::vector<std::optional<audio::TamiroCmd>> commands_at_end;
  bool dictation = false;
  bool assistant = false;
  rt::mpsc::Receiver<audio::TamiroCmd>* link = nullptr;

  thid::CompanionSessionOps ops() {
    thid::CompanionSessionOps o;
    o.begin_companion_session =
        [this](const quorix_app::AppHandle&,
               std::string mode) -> boost::asio::awaitable<thid::CompanionSessionOps::StartResult> {
      std::lock_guard lock(mutex);
      starts.push_back(mode);
      co_return thid::CompanionSessionOps::StartResult{};
    };
    o.begin_assistant =
        [this](
            const quorix_app::AppHandle&) -> boost::asio::awaitable<thid::CompanionSessionOps::StartResult> {
      std::lock_guard lock(mutex);
      starts.push_back("assistant");
      co_return thid::CompanionSessionOps::StartResult{};
    };
    o.try_end_any_active = [this](const quorix_app::AppHandle&) {
      std::lock_guard lock(mutex);
      std::optional<audio::TamiroCmd> last;
      while (auto c = link->try_recv()) last = c;
      commands_at_end.push_back(last);
      const bool was = dictation || assistant;
      dictation = assistant = false;
      return was;
    };
    o.dictation_active = [this] {
      std::lock_guard lock(mutex);
      return dictation;
    };
    o.assistant_active = [this] {
      std::lock_guard lock(mutex);
      return assistant;
    };
    return o;
  }
};

class VoiceMouseHidTest : public ::testing::Test {
 protected:
  void SetUp() override {
    vm::testing::reset();
    thid::testing::reset();
    quorix_app::plugins::tamiro::gatt::testing::clear_cache();
    timings_.vm_idle_sleep = 1ms;
    timings_.vm_busy_sleep = 1ms;
    timings_.vm_wait_step = 1ms;
    timings_.vm_end_delay = 1ms;
    rt::set_clock_for_testing(&clock_);
    cd::testing::set_environment(hid_, nullptr, &timings_);
    hid_->set_devices({{kMouse, 0x248A, 0x61AB, 0x0001, 2, 0},
                       {kOther, 0x248A, 0x61AB, 0xFF00, 1, 1},
                       {kVendor, 0x248A, 0x61AB, 0xFF91, 1, 1},
                       {"/dev/hidraw-24g", 0x248A, 0x60AB, 0xFF91, 1, 1}});
    sessions_.link = &link_;
    thid::set_session_ops(sessions_.ops());
    app_.emit = [this](std::string_view event, const nlohmann::ordered_json& payload) {
      if (event == "tamiro:input-report") {
        std::lock_guard lock(reports_mutex_);
        report_texts_.push_back(payload.dump());
      }
      events_.record(event, nlohmann::json(payload));
    };
  }
  void TearDown() override {
    cancel_.cancel();
    if (task_.valid()) {
      EXPECT_NO_THROW(quorix_test::get_within(task_));
    }
    audio::detach();
    audio::unregister_cmd_channel();
    cd::testing::set_environment(nullptr, nullptr, nullptr);
    rt::set_clock_for_testing(nullptr);
    vm::testing::reset();
    thid::testing::reset();
  }

  // The task as the watcher runs it, for `profile`, with the watcher's path hint.
  void start(std::string profile = "voice-mouse-bt", std::optional<std::string> hint = std::nullopt) {
    auto task = [](quorix_app::AppHandle app, std::string profile, std::optional<std::string> hint,
                   rt::CancellationToken cancel) -> boost::asio::awaitable<void> {
      auto run = vm::run(app, profile, hint, cancel);
      co_await std::move(run);
    };
    task_ =
        boost::asio::co_spawn(runtime_.executor(), task(app_, std::move(profile), std::move(hint), cancel_),
                              boost::asio::use_future);
  }
  // Feeds a report then a marker and waits until the loop took both (the report is handled).
  void feed(const std::string& path, std::vector<std::uint8_t> report) {
    for (auto& r : {std::move(report), std::vector<std::uint8_t>{0x7F}}) {
      hid_->push_report(path, r);
      ASSERT_TRUE(hid_->wait_until([&] { return hid_->queued(path) == 0; }));
    }
  }
  std::vector<std::vector<std::uint8_t>> frames_with(const std::string& path, std::uint8_t cmd) {
    std::vector<std::vector<std::uint8_t>> out;
    for (auto& w : hid_->writes_to(path))
      if (w.size() > 3 && w[3] == cmd) out.push_back(w);
    return out;
  }

  quorix_test::LogCapture log_{"trace"};
  rt::ManualClock clock_;
  cd::Timings timings_;
  std::shared_ptr<quorix_test::HidDouble> hid_ = std::make_shared<quorix_test::HidDouble>();
  rt::mpsc::Receiver<audio::TamiroCmd> link_ = audio::register_cmd_channel();
  Sessions sessions_;
  quorix_test::RecordedEvents events_;
  std::mutex reports_mutex_;
  std::vector<std::string> report_texts_;  // the input reports as sent, keys in their order
  quorix_app::AppHandle app_;
  rt::Runtime runtime_{"voice-mouse-test", 1};
  rt::CancellationToken cancel_;
  std::future<void> task_;
};

TEST(VoiceMouseFrames, CommandFramesAreSizedByProfile) {
  const auto bt = vm::command_frame("voice-mouse-bt", vm::CMD_OPEN_MIC);
  const auto g24 = vm::command_frame("voice-mouse-24g", vm::CMD_CLOSE_MIC);
  ASSERT_EQ(bt.size(), 21u);
  ASSERT_EQ(g24.size(), 33u);
  EXPECT_EQ(std::vector<std::uint8_t>(bt.begin(), bt.begin() + 7),
            (std::vector<std::uint8_t>{0x0C, 0xAF, 0x05, 0x04, 0x00, 0xAF, 0x00}));
  EXPECT_EQ(g24[3], 0x05);
  EXPECT_TRUE(std::all_of(g24.begin() + 6, g24.end(), [](auto b) { return b == 0; }));
  EXPECT_EQ(vm::product_id_for("voice-mouse-24g"), 0x60AB);
  EXPECT_EQ(vm::product_id_for("voice-mouse-x"), std::nullopt);
}

TEST_F(VoiceMouseHidTest, OpensVendorCollectionsFirstNeverTheMouseAndSendsCommandsThere) {
  start();
  ASSERT_TRUE(hid_->wait_until([&] { return !frames_with(kVendor, vm::CMD_DEVICE_INFO).empty(); }));
  EXPECT_EQ(frames_with(kVendor, vm::CMD_DEVICE_INFO)[0],
            vm::command_frame("voice-mouse-bt", vm::CMD_DEVICE_INFO));
  EXPECT_EQ(hid_->opens(kMouse), 0);
  EXPECT_EQ(hid_->opens(kOther), 1);
  EXPECT_EQ(hid_->opens("/dev/hidraw-24g"), 0);
  EXPECT_FALSE(log_.matching("skip /dev/hidraw-vm-mouse (OS-exclusive usage_page=0x0001)").empty());

  feed(kVendor, {0x7F});  // the loop now takes commands
  ASSERT_TRUE(audio::broadcast(audio::TamiroCmd::AudioStart));
  ASSERT_TRUE(hid_->wait_until([&] { return frames_with(kVendor, vm::CMD_OPEN_MIC).size() == 1; }));
  EXPECT_TRUE(frames_with(kOther, vm::CMD_OPEN_MIC).empty());
  EXPECT_TRUE(log_.wait_for("sent OPEN_MIC (0x04) — 1/1 FF91 collection(s) accepted send"));
}

TEST_F(VoiceMouseHidTest, WithoutAVendorCollectionCommandsFallBackToTheFirstOpened) {
  hid_->fail_open(kVendor);
  start();
  ASSERT_TRUE(hid_->wait_until([&] { return !frames_with(kOther, vm::CMD_DEVICE_INFO).empty(); }));
  feed(kOther, {0x7F});  // the loop now takes commands
  ASSERT_TRUE(audio::broadcast(audio::TamiroCmd::AudioStop));
  ASSERT_TRUE(hid_->wait_until([&] { return frames_with(kOther, vm::CMD_CLOSE_MIC).size() == 1; }));
  EXPECT_TRUE(log_.wait_for("CLOSE_MIC no 0xFF91 collection in handles, falling back to handles[0]"));
  EXPECT_TRUE(log_.wait_for("sent CLOSE_MIC (0x05) — 1/0 FF91 collection(s) accepted send"));
}

TEST_F(VoiceMouseHidTest, DeviceInformationAndHeartbeatsReachTheStatusAndTheWatcher) {
  start("voice-mouse-bt", std::string(kVendor));
  feed(kVendor, device_info(0x05));
  const auto statuses = events_.named("companion-device:status");
  ASSERT_EQ(statuses.size(), 2u);
  EXPECT_EQ(statuses[0],
            (nlohmann::json{{"profile_id", "voice-mouse-bt"}, {"kind", "battery"}, {"percent", 87}}));
  EXPECT_EQ(statuses[1]["model"], "Palomo Dunlin sn=SN1234 fw=0x07 pid=0x61AB @16K");
  EXPECT_EQ(cd::lookup_device_status("voice-mouse-bt"),
            (cd::DeviceStatusEntry{std::string("0x07"), 87, true, true}));
  EXPECT_TRUE(vm::sample_16k("voice-mouse-bt"));
  EXPECT_FALSE(vm::sample_16k("voice-mouse-24g"));

  feed(kVendor, cmd_report(0x02, {0x01, 55}));
  EXPECT_EQ(cd::lookup_device_status("voice-mouse-bt").battery_percent, 55);
  EXPECT_EQ(events_.named("companion-device:status").back()["percent"], 55);

  // Too short for their layout: reported as undocumented, nothing else changes.
  feed(kVendor, cmd_report(0x02, {0x01}));
  auto short_info = device_info(0x00);
  short_info.resize(20);
  feed(kVendor, short_info);
  EXPECT_EQ(cd::lookup_device_status("voice-mouse-bt").battery_percent, 55);
  EXPECT_TRUE(vm::sample_16k("voice-mouse-bt"));
  const auto reports = events_.named("tamiro:input-report");
  ASSERT_FALSE(reports.empty());
  EXPECT_EQ(reports.back()["usage_page"], 0xFF91);
  EXPECT_EQ(reports.back()["action"], nullptr);
  std::lock_guard lock(reports_mutex_);
  ASSERT_FALSE(report_texts_.empty());
  EXPECT_TRUE(report_texts_.back().starts_with(
      R"({"profile_id":"voice-mouse-bt","usage_page":65425,"usage":0,"bytes_hex":)"))
      << report_texts_.back();
}

TEST_F(VoiceMouseHidTest, AudioBlocksReachTheSinkDoubledTo16kHzUnlessTheMouseSaysItSends16kHz) {
  auto [tx, rx_audio] = rt::mpsc::channel<audio::PcmChunk>(16);
  auto level = audio::attach(std::move(tx));
  start();
  feed(kVendor, {0x1B, 0x00, 0x00, 0x00, 0x00});  // too short
  feed(kVendor, {0x1B, 0x00, 0x00, 0x00, 0x00, 0x77});
  auto chunk = rx_audio.blocking_recv_for(30s);
  ASSERT_TRUE(chunk.has_value());
  EXPECT_EQ(chunk->size(), 8u);  // 2 samples, doubled
  EXPECT_FALSE(rx_audio.try_recv().has_value());

  feed(kVendor, device_info(0x04));
  feed(kVendor, {0x1B, 0x00, 0x00, 0x00, 0x00, 0x77});
  chunk = rx_audio.blocking_recv_for(30s);
  ASSERT_TRUE(chunk.has_value());
  EXPECT_EQ(chunk->size(), 4u);
}

TEST_F(VoiceMouseHidTest, TheRepeatFilterDropsTheSameButtonWithin100Ms) {
  start();
  ASSERT_TRUE(hid_->wait_until([&] { return !frames_with(kVendor, vm::CMD_DEVICE_INFO).empty(); }));
  auto toggles = [&] {
    std::size_t n = 0;
    for (auto& e : events_.named("tamiro:input-report")) n += e["action"] == "dictation";
    return n;
  };
  feed(kVendor, cmd_report(0x60));
  EXPECT_EQ(toggles(), 1u);
  clock_.advance(99ms);
  feed(kVendor, cmd_report(0x60));
  EXPECT_EQ(toggles(), 1u);
  clock_.advance(1ms);
  feed(kVendor, cmd_report(0x60));
  EXPECT_EQ(toggles(), 2u);
  // Another code in between resets it.
  feed(kVendor, cmd_report(0x61));
  feed(kVendor, cmd_report(0x60));
  EXPECT_EQ(toggles(), 4u);
}

TEST_F(VoiceMouseHidTest, ButtonsStartSessionsOrEndTheRunningOneAfterClosingTheMicrophone) {
  start();
  ASSERT_TRUE(hid_->wait_until([&] { return !frames_with(kVendor, vm::CMD_DEVICE_INFO).empty(); }));

  // Nothing runs: a translation toggle opens the microphone and starts a translation.
  feed(kVendor, cmd_report(0x68));
  ASSERT_TRUE(hid_->wait_until([&] {
    std::lock_guard lock(sessions_.mutex);
    return sessions_.starts.size() == 1;
  }));
  EXPECT_EQ(sessions_.starts[0], "translation");
  EXPECT_EQ(link_.try_recv(), audio::TamiroCmd::AudioStart);

  // The assistant runs: a dictation toggle ends it after the stop command and starts nothing.
  {
    std::lock_guard lock(sessions_.mutex);
    sessions_.assistant = true;
  }
  feed(kVendor, cmd_report(0x60));
  ASSERT_TRUE(hid_->wait_until([&] {
    std::lock_guard lock(sessions_.mutex);
    return sessions_.commands_at_end.size() == 1;
  }));
  EXPECT_EQ(sessions_.commands_at_end[0], audio::TamiroCmd::AudioStop);
  EXPECT_EQ(sessions_.starts.size(), 1u);

  // A hold-start while dictating is ignored; a hold-stop with nothing running only logs.
  {
    std::lock_guard lock(sessions_.mutex);
    sessions_.dictation = true;
  }
  feed(kVendor, cmd_report(0x62));
  {
    std::lock_guard lock(sessions_.mutex);
    sessions_.dictation = false;
  }
  feed(kVendor, cmd_report(0x6B));
  // The long-press release and unassigned codes start nothing either.
  feed(kVendor, cmd_report(0x73));
  feed(kVendor, cmd_report(0x64));
  std::lock_guard lock(sessions_.mutex);
  EXPECT_EQ(sessions_.starts.size(), 1u);
  EXPECT_EQ(sessions_.commands_at_end.size(), 1u);
}

TEST_F(VoiceMouseHidTest, WhenEveryCollectionFailsAllAreClosedAndOpenedAgain) {
  start();
  ASSERT_TRUE(hid_->wait_until([&] { return hid_->opens(kVendor) == 1 && hid_->opens(kOther) == 1; }));
  hid_->fail_reads(kVendor);
  hid_->fail_reads(kOther);
  ASSERT_TRUE(hid_->wait_until([&] { return hid_->opens(kVendor) == 2; }));
  EXPECT_FALSE(log_.matching("all collections dead; reopening all").empty());
  EXPECT_FALSE(log_.matching("closed 2 collection handle(s)").empty());
}

TEST_F(VoiceMouseHidTest, ACancelDuringTheWaitEndsTheLoopAndClearsTheStatus) {
  // A step far longer than the test's limit: only a cancel honoured inside the step ends it.
  timings_.vm_wait_step = std::chrono::minutes(10);
  cd::set_device_ready("voice-mouse-x", true, 10, std::nullopt, std::nullopt);
  start("voice-mouse-x");
  ASSERT_TRUE(hid_->wait_until([&] { return hid_->enumerations() == 1; }));
  cancel_.cancel();
  EXPECT_NO_THROW(quorix_test::get_within(task_));
  EXPECT_EQ(hid_->open_devices(), 0);
  EXPECT_EQ(cd::lookup_device_status("voice-mouse-x"), cd::DeviceStatusEntry{});
}

}  // namespace
