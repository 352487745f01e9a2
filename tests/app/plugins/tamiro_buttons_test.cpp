// The tamiro remote's buttons: taps, holds and repeats on a manual clock, with recorders in
// place of the session owners and a real command channel standing in for a device link.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "app/plugins/tamiro/audio.hpp"
#include "app/plugins/tamiro/device_status.hpp"
#include "app/plugins/tamiro/hid.hpp"
#include "app/framework/app_handle.hpp"
#include "core/runtime/clock.hpp"
#include "core/runtime/runtime.hpp"
#include "tests/support/log_capture.hpp"

namespace {

namespace hid = quorix_app::plugins::tamiro::hid;
namespace audio = quorix_app::plugins::tamiro::audio;
namespace rt = quorix_core::runtime;
using namespace std::chrono_literals;

constexpr std::uint32_t F18 = 0x81, F19 = 0x82, F20 = 0x83;

// Stands in for the dictation and assistant owners: a start makes a session run, an end stops
// it. Each start also notes which microphone command the device link had received by then.
class SessionRecorder {
 public:
  explicit SessionRecorder(rt::mpsc::Receiver<audio::TamiroCmd>& link) : link_(link) {}

  hid::CompanionSessionOps ops() {
    hid::CompanionSessionOps o;
    o.begin_companion_session =
        [this](const quorix_app::AppHandle&,
               std::string mode) -> boost::asio::awaitable<hid::CompanionSessionOps::StartResult> {
      record_start(std::move(mode));
      co_return hid::CompanionSessionOps::StartResult{};
    };
    o.begin_assistant =
        [this](
            const quorix_app::AppHandle&) -> boost::asio::awaitable<hid::CompanionSessionOps::StartResult> {
      record_start("assistant");
      co_return std::unexpected(std::string("no dialog service"));
    };
    o.try_end_any_active = [this](const quorix_app::AppHandle&) {
      std::lock_guard lock(mutex_);
      ++end_calls_;
      const bool was = active_;
      active_ = false;
      return was;
    };
    o.record_activity = [this](std::string_view id) {
      std::lock_guard lock(mutex_);
      activity_.emplace_back(id);
    };
    return o;
  }

  // Waits until `n` starts were recorded (a start runs as a task of its own).
  bool wait_starts(std::size_t n) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 30s, [&] { return starts_.size() >= n; });
  }
  std::vector<std::string> starts() {
    std::lock_guard lock(mutex_);
    return starts_;
  }
  std::vector<std::optional<audio::TamiroCmd>> commands_at_start() {
    std::lock_guard lock(mutex_);
    return commands_at_start_;
  }
  int end_calls() {
    std::lock_guard lock(mutex_);
    return end_calls_;
  }
  bool active() {
    std::lock_guard lock(mutex_);
    return active_;
  }
  // Nothing running, as after the user ended every session elsewhere.
  void stop_all() {
    std::lock_guard lock(mutex_);
    active_ = false;
  }
  std::vector<std::string> activity() {
    std::lock_guard lock(mutex_);
    return activity_;
  }

 private:
  void record_start(std::string what) {
    {
      std::lock_guard lock(mutex_);
      commands_at_start_.push_back(link_.try_recv());
      starts_.push_back(std::move(what));
      active_ = true;
    }
    changed_.notify_all();
  }

  rt::mpsc::Receiver<audio::TamiroCmd>& link_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> starts_;
  std::vector<std::optional<audio::TamiroCmd>> commands_at_start_;
  std::vector<std::string> activity_;
  int end_calls_ = 0;
  bool active_ = false;
};

class TamiroButtonsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    hid::testing::reset();
    quorix_app::plugins::tamiro::gatt::testing::clear_cache();
    audio::unregister_cmd_channel();
    rt::set_clock_for_testing(&clock_);
    hid::set_session_ops(sessions_.ops());
    app_.emit = [this](std::string_view event, const nlohmann::ordered_json& payload) {
      std::lock_guard lock(events_mutex_);
      events_.emplace_back(std::string(event), payload);
    };
  }
  void TearDown() override {
    hid::testing::reset();
    rt::set_clock_for_testing(nullptr);
  }

  void key(std::uint32_t vk, bool down) { hid::handle_event(app_, vk, down); }
  // A key-down that starts a session: waits for the start task.
  void start_with(std::uint32_t vk) {
    const std::size_t before = sessions_.starts().size();
    key(vk, true);
    ASSERT_TRUE(sessions_.wait_starts(before + 1));
  }
  // A row of a table test: forgets every key state and session, then starts afresh.
  void restart_with(std::uint32_t vk) {
    hid::testing::reset();
    hid::set_session_ops(sessions_.ops());
    sessions_.stop_all();
    start_with(vk);
  }
  std::vector<nlohmann::ordered_json> reports() {
    std::lock_guard lock(events_mutex_);
    std::vector<nlohmann::ordered_json> out;
    for (const auto& [event, payload] : events_)
      if (event == "tamiro:input-report") out.push_back(payload);
    return out;
  }
  std::size_t events_named(std::string_view name) {
    std::lock_guard lock(events_mutex_);
    return static_cast<std::size_t>(
        std::ranges::count_if(events_, [&](const auto& e) { return e.first == name; }));
  }

  rt::ManualClock clock_{std::chrono::system_clock::time_point(1'700'000'000s)};
  rt::mpsc::Receiver<audio::TamiroCmd> link_ = audio::register_cmd_channel();
  SessionRecorder sessions_{link_};
  quorix_app::AppHandle app_;
  quorix_test::LogCapture log_;
  std::mutex events_mutex_;
  std::vector<std::pair<std::string, nlohmann::ordered_json>> events_;
};

TEST_F(TamiroButtonsTest, DictationKeyOpensTheMicrophoneThenStartsATranscriptAndReportsTheKey) {
  start_with(F19);
  EXPECT_EQ(sessions_.starts(), std::vector<std::string>{"transcript"});
  EXPECT_EQ(sessions_.commands_at_start(),
            (std::vector<std::optional<audio::TamiroCmd>>{audio::TamiroCmd::AudioStart}));
  EXPECT_EQ(log_.matching("tamiro_hid: → START transcript (audio_start_requested=true)").size(), 1u);

  const auto sent = reports();
  ASSERT_EQ(sent.size(), 1u);
  // The keys in their declared order, not sorted.
  EXPECT_EQ(
      sent[0].dump(),
      R"({"profile_id":"tamiro","usage_page":1,"usage":6,"bytes_hex":"VK=0x82 MAKE","action":"dictation"})");
  // No key listener yet: no device to mark as active.
  EXPECT_TRUE(sessions_.activity().empty());

  clock_.advance(120ms);
  key(F19, false);
  EXPECT_EQ(reports().back()["bytes_hex"], "VK=0x82 BREAK");
  EXPECT_EQ(sessions_.end_calls(), 1);  // only the check before the start
  EXPECT_TRUE(sessions_.active());
  EXPECT_EQ(log_.matching("tamiro_hid: keyup Dictation → keep recording (tap toggle-on, 120ms)").size(), 1u);
}

TEST_F(TamiroButtonsTest, TranslationKeyStartsATranslation) {
  start_with(F18);
  EXPECT_EQ(sessions_.starts(), std::vector<std::string>{"translation"});
  EXPECT_EQ(reports().at(0)["action"], "translation");
}

TEST_F(TamiroButtonsTest, KeyDownsWithin499msAreRepeatsAndLaterOnesANewPress) {
  const struct {
    const char* label;
    std::chrono::milliseconds gap;
    bool ends;
  } cases[] = {{"499 ms: repeat", 499ms, false}, {"500 ms: new press", 500ms, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    restart_with(F19);
    const int ends_before = sessions_.end_calls();
    // A held key repeats: every key-down within the window refreshes it, far beyond 500 ms
    // after the first one.
    for (int i = 0; i < 3; ++i) {
      clock_.advance(c.gap);
      key(F19, true);
      if (c.ends) break;
    }
    EXPECT_EQ(sessions_.end_calls() - ends_before, c.ends ? 1 : 0);
    EXPECT_EQ(sessions_.active(), !c.ends);
    // Ending a session starts nothing.
    EXPECT_FALSE(link_.try_recv().has_value());
    key(F19, false);
  }
}

TEST_F(TamiroButtonsTest, ReleaseAfter300msIsAHoldThatEndsAndBefore300msATap) {
  const struct {
    const char* label;
    std::chrono::milliseconds held;
    bool ends;
  } cases[] = {{"299 ms: tap", 299ms, false}, {"300 ms: hold", 300ms, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    restart_with(F19);
    const int ends_before = sessions_.end_calls();
    clock_.advance(c.held);
    key(F19, false);
    EXPECT_EQ(sessions_.end_calls() - ends_before, c.ends ? 1 : 0);
    EXPECT_EQ(sessions_.active(), !c.ends);
    if (c.ends) {
      EXPECT_EQ(log_.matching("tamiro_hid: keyup Dictation → STOP hold (300ms)").size(), 1u);
    }
  }
}

TEST_F(TamiroButtonsTest, SecondButtonWhileTheFirstIsHeldOnlyEndsItsSession) {
  start_with(F19);
  ASSERT_EQ(link_.try_recv(), std::nullopt);  // the start's command was taken at the start
  clock_.advance(100ms);
  key(F20, true);
  EXPECT_FALSE(sessions_.active());
  EXPECT_EQ(log_.matching("tamiro_hid: keydown Assistant → STOP (had active)").size(), 1u);
  EXPECT_FALSE(link_.try_recv().has_value()) << "no microphone start for a press that ends";
  EXPECT_TRUE(log_.matching("START assistant").empty());

  // The first button's key-up belongs to no press now; the second's ended a session.
  const int ends = sessions_.end_calls();
  clock_.advance(400ms);
  key(F19, false);
  key(F20, false);
  EXPECT_EQ(sessions_.end_calls(), ends);
  EXPECT_EQ(sessions_.starts().size(), 1u);
}

TEST_F(TamiroButtonsTest, AssistantKeyToggles) {
  start_with(F20);
  EXPECT_EQ(sessions_.starts(), std::vector<std::string>{"assistant"});
  EXPECT_EQ(link_.try_recv(), std::nullopt);  // taken by the start, which saw it first
  EXPECT_EQ(sessions_.commands_at_start().at(0), audio::TamiroCmd::AudioStart);
  ASSERT_TRUE(log_.wait_for("tamiro_hid: assistant begin failed: no dialog service"));

  // Held long: the assistant press is already handled, the key-up ends nothing.
  clock_.advance(2s);
  const int ends = sessions_.end_calls();
  key(F20, false);
  EXPECT_EQ(sessions_.end_calls(), ends);
  EXPECT_TRUE(sessions_.active());

  clock_.advance(1s);
  key(F20, true);
  EXPECT_FALSE(sessions_.active());
  EXPECT_EQ(sessions_.starts().size(), 1u);
}

TEST_F(TamiroButtonsTest, KeyWithoutActionIsOnlyReported) {
  key(0x41, true);
  key(0x141, false);
  const auto sent = reports();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0]["bytes_hex"], "VK=0x41 MAKE");
  EXPECT_TRUE(sent[0]["action"].is_null());
  EXPECT_EQ(sent[1]["bytes_hex"], "VK=0x141 BREAK");
  EXPECT_EQ(sessions_.end_calls(), 0);
  EXPECT_FALSE(link_.try_recv().has_value());
  EXPECT_EQ(log_.matching("tamiro_hid: handle_event vk=0x41 is_down=true action=None").size(), 1u);

  // The press state is untouched: F19 starts as if nothing had happened.
  start_with(F19);
  EXPECT_EQ(sessions_.starts(), std::vector<std::string>{"transcript"});
}

TEST(WatchedKeyPayload, StrictParsing) {
  const struct {
    const char* label;
    const char* text;
    std::optional<hid::WatchedKeyPayload> expected;
  } cases[] = {
      {"object", R"({"vk": 130, "is_down": true})", hid::WatchedKeyPayload{130, true}},
      {"keys in any order", R"({"is_down": false, "vk": 131})", hid::WatchedKeyPayload{131, false}},
      {"array form", "[129, false]", hid::WatchedKeyPayload{129, false}},
      {"largest key code", R"({"vk": 4294967295, "is_down": true})",
       hid::WatchedKeyPayload{4294967295u, true}},
      {"missing is_down", R"({"vk": 130})", std::nullopt},
      {"missing vk", R"({"is_down": true})", std::nullopt},
      {"vk given twice", R"({"vk": 130, "vk": 131, "is_down": true})", std::nullopt},
      {"negative vk", R"({"vk": -1, "is_down": true})", std::nullopt},
      {"vk over 32 bits", R"({"vk": 4294967296, "is_down": true})", std::nullopt},
      {"vk as text", R"({"vk": "130", "is_down": true})", std::nullopt},
      {"vk with a fraction", R"({"vk": 130.5, "is_down": true})", std::nullopt},
      {"is_down as a number", R"({"vk": 130, "is_down": 1})", std::nullopt},
      {"is_down null", R"({"vk": 130, "is_down": null})", std::nullopt},
      {"array of three", "[130, true, 1]", std::nullopt},
      {"array of one", "[130]", std::nullopt},
      {"array with a text", R"(["130", true])", std::nullopt},
      {"not JSON", "vk=130", std::nullopt},
      {"a number", "130", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const auto parsed = hid::parse_watched_key_payload(c.text);
    if (c.expected) {
      ASSERT_TRUE(parsed.has_value()) << parsed.error();
      EXPECT_EQ(*parsed, *c.expected);
    } else {
      ASSERT_FALSE(parsed.has_value());
      EXPECT_FALSE(parsed.error().empty());
    }
  }
}

TEST_F(TamiroButtonsTest, KeyListenerTakesWatchedKeysFromTheBackEndUntilCancelled) {
  rt::CancellationToken cancel;
  rt::app_runtime().spawn(hid::run(app_, "tamiro-birch", {0x139E}, cancel), "key listener");
  ASSERT_TRUE(log_.wait_for("tamiro_hid[tamiro-birch]: quorix-keyboard-helper is Windows-only"));
  EXPECT_EQ(log_.matching("tamiro_hid[tamiro-birch]: starting (vendor_ids=[5022]); subscribing to "
                          "quorix-keyboard-helper watched-VK channel for [129, 130, 131]")
                .size(),
            1u);
  ASSERT_NE(hid::app_handle(), nullptr);
  EXPECT_EQ(hid::profile_id(), "tamiro-birch");

  app_.emit_event(hid::WATCHED_KEY_EVENT, nlohmann::json{{"vk", F19}, {"is_down", true}});
  ASSERT_TRUE(sessions_.wait_starts(1));
  EXPECT_EQ(reports().at(0)["profile_id"], "tamiro-birch");
  EXPECT_EQ(sessions_.activity(), std::vector<std::string>{"tamiro-birch"});

  app_.emit_event(hid::WATCHED_KEY_EVENT, nlohmann::json{{"vk", F19}});
  EXPECT_EQ(log_.matching("tamiro_hid: bad watched-key payload: missing field `is_down`").size(), 1u);

  // With the handle stored, status events reach the windows as well as the cache.
  quorix_app::plugins::tamiro::gatt::dispatch_status_event("tamiro-birch",
                                                           std::vector<std::uint8_t>{0x04, 0x3C, 0x01});
  EXPECT_EQ(events_named("companion-device:status"), 1u);

  cancel.cancel();
  ASSERT_TRUE(log_.wait_for("companion_device: HID task exited for tamiro-birch"));
  EXPECT_EQ(log_.matching("tamiro_hid[tamiro-birch]: stopped (listener unregistered)").size(), 1u);
  const std::size_t before = reports().size();
  app_.emit_event(hid::WATCHED_KEY_EVENT, nlohmann::json{{"vk", F20}, {"is_down", true}});
  EXPECT_EQ(reports().size(), before);
}

}  // namespace
