// The meeting overlays and the recorder relay through the dispatcher, over the application's
// real window records and a display list of known monitors.
#include "app/framework/meeting_windows.hpp"

#include <mutex>

#include <fmt/format.h>

#include "app/framework/window_host.hpp"
#include "app/framework/windows.hpp"
#include "tests/app/commands/command_fixture.hpp"
#include "tests/support/log_capture.hpp"

namespace quorix_test {
namespace {

using namespace quorix_app;
using nlohmann::json;

// Monitors as a multi-monitor desktop reports them; the list is set by each case.
class ListedDisplays final : public platform::DisplayProvider {
 public:
  std::expected<std::vector<platform::Monitor>, std::string> monitors() override {
    if (fail) return std::unexpected(std::string("no monitors"));
    return list;
  }
  std::expected<platform::Point, std::string> cursor_position() override { return platform::Point{}; }
  std::vector<platform::Monitor> list;
  bool fail = false;
};

platform::Monitor monitor(double x, double y, double w, double h, double scale = 1.0) {
  return platform::Monitor{.frame = {x, y, w, h}, .work_area = {x, y + 30, w, h - 30}, .scale = scale};
}

class MeetingOverlayTest : public CommandFixture {
 protected:
  void SetUp() override {
    CommandFixture::SetUp();
    windows::reset_for_testing();
    handle_.windows = &host_;
    handle_.displays = &displays_;
    handle_.emit = [this](std::string_view event, const json& payload) {
      std::lock_guard lock(mutex_);
      events_.emplace_back(std::string(event), payload);
    };
    app_ = &handle_;
  }
  void TearDown() override {
    windows::reset_for_testing();
    CommandFixture::TearDown();
  }
  void ok(const std::string& name, json args = json::object()) {
    auto r = call(name, std::move(args));
    ASSERT_TRUE(r) << name << ": " << r.error();
    EXPECT_TRUE(std::get<0>(*r).is_null()) << name;
  }
  std::vector<std::pair<std::string, json>> events() {
    std::lock_guard lock(mutex_);
    return events_;
  }
  std::pair<double, double> where(std::string_view label) {
    auto w = host_.get(label);
    EXPECT_TRUE(w && w->x && w->y) << label;
    return w && w->x && w->y ? std::make_pair(*w->x, *w->y) : std::make_pair(-1e9, -1e9);
  }

  WindowHost host_;
  ListedDisplays displays_;
  AppHandle handle_;
  std::mutex mutex_;
  std::vector<std::pair<std::string, json>> events_;
};

TEST_F(MeetingOverlayTest, OverlaysArePlacedAgainstThePrimaryDisplay) {
  struct Case {
    const char* name;
    std::vector<platform::Monitor> monitors;
  };
  const Case cases[] = {
      {"1440x900", {monitor(0, 0, 1440, 900)}},
      {"2880x1800 at 2", {monitor(0, 0, 2880, 1800, 2.0)}},
      {"another display on the left first", {monitor(-1920, 0, 1920, 1080), monitor(0, 0, 1440, 900)}},
      {"another display above", {monitor(0, -1200, 2560, 1200), monitor(0, 0, 2880, 1800, 2.0)}},
  };
  for (const auto& c : cases) {
    displays_.list = c.monitors;
    ok("meeting_mini_show");
    ok("meeting_highlight_show");
    ok("meeting_detect_tip_show", {{"appId", "zoom"}, {"displayName", "Zoom"}});
    ok("meeting_live_caption_show");
    EXPECT_EQ(where(windows::kMeetingMini), std::make_pair(1088.0, 774.0)) << c.name;
    EXPECT_EQ(where(windows::kMeetingHighlight), std::make_pair(1100.0, 406.0)) << c.name;
    EXPECT_EQ(where(windows::kMeetingDetectTip), std::make_pair(1060.0, 60.0)) << c.name;
    EXPECT_EQ(where(windows::kMeetingLiveCaption), std::make_pair(380.0, 40.0)) << c.name;
  }
  // Without a monitor at the origin the first one is the reference; its origin is not added.
  displays_.list = {monitor(100, 100, 1440, 900)};
  ok("meeting_live_caption_show");
  EXPECT_EQ(where(windows::kMeetingLiveCaption), std::make_pair(380.0, 40.0));
  // Small screens: the highlight panel keeps x = 20, negative positions are used unchanged.
  displays_.list = {monitor(0, 0, 300, 400)};
  ok("meeting_highlight_show");
  ok("meeting_live_caption_show");
  EXPECT_EQ(where(windows::kMeetingHighlight), std::make_pair(20.0, -94.0));
  EXPECT_EQ(where(windows::kMeetingLiveCaption), std::make_pair(-190.0, 40.0));
}

TEST_F(MeetingOverlayTest, ShowHideFocusAndTheNoActivateStyle) {
  displays_.list = {monitor(0, 0, 1440, 900)};
  ok("meeting_mini_show");
  ok("meeting_mini_show");
  ok("meeting_live_caption_show");
  EXPECT_TRUE(host_.get(windows::kMeetingMini)->visible);
  EXPECT_FALSE(host_.get(windows::kMeetingMini)->focused);
  EXPECT_TRUE(windows::has_no_activate_style(windows::kMeetingMini));
  EXPECT_TRUE(windows::has_no_activate_style(windows::kMeetingLiveCaption));
  ok("meeting_highlight_show");
  EXPECT_TRUE(host_.get(windows::kMeetingHighlight)->focused);
  EXPECT_FALSE(windows::has_no_activate_style(windows::kMeetingHighlight));

  // Hiding keeps the position; a failing monitor query still shows and hides.
  const auto before = where(windows::kMeetingMini);
  ok("meeting_mini_hide");
  EXPECT_FALSE(host_.get(windows::kMeetingMini)->visible);
  EXPECT_EQ(where(windows::kMeetingMini), before);
  displays_.fail = true;
  ok("meeting_mini_show");
  EXPECT_TRUE(host_.get(windows::kMeetingMini)->visible);
  EXPECT_EQ(where(windows::kMeetingMini), before);
  for (const char* hide : {"meeting_mini_hide", "meeting_highlight_hide", "meeting_live_caption_hide",
                           "meeting_detect_tip_dismiss"})
    ok(hide);
  for (auto label : {windows::kMeetingMini, windows::kMeetingHighlight, windows::kMeetingLiveCaption,
                     windows::kMeetingDetectTip})
    EXPECT_FALSE(host_.get(label)->visible) << label;

  // The hub comes forward without a visibility event.
  ok("meeting_hub_focus");
  EXPECT_TRUE(host_.get(windows::kHub)->visible);
  EXPECT_TRUE(host_.get(windows::kHub)->focused);
  for (const auto& [event, payload] : events()) EXPECT_NE(event, "hub:visibility");
}

TEST_F(MeetingOverlayTest, DetectionTipAndCaptionsAreBroadcast) {
  displays_.list = {monitor(0, 0, 1440, 900)};
  ok("meeting_detect_tip_show", {{"appId", "us.zoom"}, {"displayName", ""}});
  ok("meeting_live_caption_push", {{"text", ""}});
  ok("meeting_live_caption_push", {{"text", "你好"}});
  EXPECT_TRUE(host_.get(windows::kMeetingDetectTip)->visible);
  EXPECT_FALSE(host_.get(windows::kMeetingLiveCaption)->visible);  // a push shows nothing
  auto got = events();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].first, "meeting:detect-tip");
  EXPECT_EQ(got[0].second["app"], "us.zoom");
  EXPECT_EQ(got[0].second["display_name"], "");
  EXPECT_TRUE(got[0].second["detected_at"].is_number_integer());
  EXPECT_EQ(got[1], std::make_pair(std::string("meeting:caption"), json("")));
  EXPECT_EQ(got[2], std::make_pair(std::string("meeting:caption"), json("你好")));
  EXPECT_FALSE(call("meeting_live_caption_push", json::object()));
  EXPECT_FALSE(call("meeting_detect_tip_show", json{{"appId", "x"}}));
}

TEST_F(MeetingOverlayTest, RecorderCommandsAreNumberedBroadcastAndQueuedUntilTaken) {
  LogCapture log;
  auto r = call("meeting_recorder_take_pending_cmds", json::object());
  ASSERT_TRUE(r);
  EXPECT_EQ(std::get<0>(*r), nlohmann::ordered_json::array());

  ok("meeting_recorder_cmd", {{"kind", "start"}, {"payload", "{\"a\":1}"}});
  ok("meeting_recorder_cmd", {{"kind", "pause"}});
  ok("meeting_recorder_cmd", {{"kind", "stop"}, {"payload", nullptr}});
  auto got = events();
  ASSERT_EQ(got.size(), 3u);
  // Ids count up within the run; earlier tests in the same process may have used some.
  ASSERT_TRUE(got[0].second["id"].is_number_unsigned());
  const std::uint64_t first = got[0].second["id"].get<std::uint64_t>();
  EXPECT_GE(first, 1u);
  const char* kinds[] = {"start", "pause", "stop"};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(got[i].first, "meeting-recorder:cmd");
    EXPECT_EQ(got[i].second["id"], first + i);
    EXPECT_EQ(got[i].second["kind"], kinds[i]);
  }
  EXPECT_EQ(got[0].second["payload"], "{\"a\":1}");
  EXPECT_TRUE(got[1].second["payload"].is_null());

  auto taken = call("meeting_recorder_take_pending_cmds", json::object());
  ASSERT_TRUE(taken);
  EXPECT_EQ(
      std::get<0>(*taken).dump(),
      fmt::format(
          R"([{{"id":{},"kind":"start","payload":"{{\"a\":1}}"}},{{"id":{},"kind":"pause","payload":null}},)"
          R"({{"id":{},"kind":"stop","payload":null}}])",
          first, first + 1, first + 2));
  auto second = call("meeting_recorder_take_pending_cmds", json::object());
  EXPECT_EQ(std::get<0>(*second), nlohmann::ordered_json::array());
  EXPECT_EQ(log.matching("[meeting_recorder_take_pending_cmds] returned 3 cmds").size(), 1u);

  // Without the hub nothing is broadcast, but the command waits in the queue.
  app_ = nullptr;
  ok("meeting_recorder_cmd", {{"kind", "late"}});
  EXPECT_EQ(events().size(), 3u);
  EXPECT_EQ(log.matching(fmt::format("[meeting_recorder_cmd] id={} hub webview not found", first + 3)).size(),
            1u);
  auto late = call("meeting_recorder_take_pending_cmds", json::object());
  EXPECT_EQ(std::get<0>(*late).dump(),
            fmt::format(R"([{{"id":{},"kind":"late","payload":null}}])", first + 3));
}

}  // namespace
}  // namespace quorix_test
