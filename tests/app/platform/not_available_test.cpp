// With no display, no sound server and no bus, every platform call says so and nothing ends.
#include <cstdlib>
#include <functional>

#include <gtest/gtest.h>

#include "app/platform/accessibility.hpp"
#include "app/platform/clipboard.hpp"
#include "app/platform/display.hpp"
#include "app/platform/keys.hpp"
#include "app/platform/screen.hpp"
#include "app/platform/sound.hpp"
#include "app/platform/workspace.hpp"
#include "tests/support/temp_home.hpp"

namespace quorix_app::platform {
namespace {

// Sets or clears environment variables for one test and puts them back afterwards.
class BareMachine : public ::testing::Test {
 protected:
  void SetUp() override {
    set("DISPLAY", std::nullopt);
    set("WAYLAND_DISPLAY", std::nullopt);
    set("DBUS_SESSION_BUS_ADDRESS", std::nullopt);
    set("AT_SPI_BUS_ADDRESS", std::nullopt);
    // A socket that does not exist: the machine's own sound server is never asked.
    set("PULSE_SERVER", "unix:" + (dir_.path() / "no-server").string());
  }
  void TearDown() override {
    for (auto& [name, value] : saved_) {
      if (value)
        ::setenv(name.c_str(), value->c_str(), 1);
      else
        ::unsetenv(name.c_str());
    }
  }
  void set(const std::string& name, const std::optional<std::string>& value) {
    if (!saved_.contains(name)) {
      const char* old = std::getenv(name.c_str());
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    if (value)
      ::setenv(name.c_str(), value->c_str(), 1);
    else
      ::unsetenv(name.c_str());
  }

 private:
  quorix_test::TempDir dir_;
  std::map<std::string, std::optional<std::string>> saved_;
};

template <class T>
std::string error_of(const std::expected<T, std::string>& result) {
  return result ? std::string("(succeeded)") : result.error();
}

TEST_F(BareMachine, EveryCallAnswersNotAvailable) {
  auto sound = default_sound_server();
  auto keyboard = default_keyboard();
  auto clipboard = default_clipboard();
  auto workspace = default_workspace();
  auto screen = default_screen_capture();
  auto accessibility = default_accessibility();
  struct Case {
    const char* call;
    std::function<std::string()> run;
    std::string_view prefix;
  };
  const Case cases[] = {
      {"input_devices", [&] { return error_of(sound->input_devices()); }, kSoundNotAvailable},
      {"input_format", [&] { return error_of(sound->input_format(std::nullopt)); }, kSoundNotAvailable},
      {"output_format", [&] { return error_of(sound->output_format()); }, kSoundNotAvailable},
      {"open_capture",
       [&] {
         return error_of(sound->open_capture(
             {}, [](const AudioBlock&) {}, nullptr));
       },
       kSoundNotAvailable},
      {"open_playback",
       [&] {
         return error_of(sound->open_playback(
             {}, [](void*, size_t, const AudioFormat&) {}, nullptr));
       },
       kSoundNotAvailable},
      {"output_muted", [&] { return error_of(sound->output_muted()); }, kSoundNotAvailable},
      {"set_output_muted", [&] { return error_of(sound->set_output_muted(true)); }, kSoundNotAvailable},
      {"listen", [&] { return error_of(keyboard->listen([](const KeyEvent&) {})); }, kDesktopNotAvailable},
      {"grab",
       [&] {
         return error_of(keyboard->grab({"left_control", "space"}));
       },
       kDesktopNotAvailable},
      {"post_chord", [&] { return error_of(keyboard->post_chord(kPasteChord)); }, kDesktopNotAvailable},
      {"read_text", [&] { return error_of(clipboard->read_text()); }, kDesktopNotAvailable},
      {"write_text", [&] { return error_of(clipboard->write_text("x")); }, kDesktopNotAvailable},
      {"frontmost_app", [&] { return error_of(workspace->frontmost_app()); }, kDesktopNotAvailable},
      {"activate", [&] { return error_of(workspace->activate(1, "x")); }, kDesktopNotAvailable},
      {"window_image", [&] { return error_of(screen->window_image(1)); }, kDesktopNotAvailable},
      {"screen_image",
       [&] {
         return error_of(screen->screen_image({0, 0, 10, 10}));
       },
       kDesktopNotAvailable},
      {"focused_field", [&] { return error_of(accessibility->focused_field(std::nullopt)); },
       kAccessibilityNotAvailable},
      {"insert_text", [&] { return error_of(accessibility->insert_text("x", std::nullopt)); },
       kAccessibilityNotAvailable},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.call);
    std::string error = c.run();
    EXPECT_TRUE(error.starts_with(c.prefix)) << error;
  }
}

TEST_F(BareMachine, WaylandWithoutACompositorSaysSoAndPlacementFallsBackToTheVirtualMonitor) {
  quorix_test::TempDir dir;
  const auto socket = (dir.path() / "no-compositor").string();
  set("WAYLAND_DISPLAY", socket);
  const std::string unreachable = "cannot connect to the Wayland display " + socket;
  auto posted = default_keyboard()->post_chord(kPasteChord);
  ASSERT_FALSE(posted);
  EXPECT_TRUE(posted.error().starts_with(unreachable)) << posted.error();
  auto read = default_clipboard()->read_text();
  ASSERT_FALSE(read);
  EXPECT_TRUE(read.error().starts_with(unreachable)) << read.error();
  EXPECT_EQ(error_of(default_screen_capture()->window_image(1)), kScreenCaptureUnavailable);

  auto display = default_display_provider();
  auto monitors = display->monitors();
  ASSERT_TRUE(monitors);
  ASSERT_EQ(monitors->size(), 1u);
  EXPECT_EQ(monitors->front().frame.width, 1920);
  EXPECT_EQ(monitors->front().frame.height, 1080);
}

}  // namespace
}  // namespace quorix_app::platform
