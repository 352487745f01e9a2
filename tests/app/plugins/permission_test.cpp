// What the permission record says on a desktop with and without its services, and the
// requests opening the desktop's settings panels (real desktop entries, started by gio).
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "app/plugins/system/permission.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/desktop_rig.hpp"

namespace quorix_app::plugins::system::permission {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The accessibility client is set up once per process, so the run without a desktop comes
// first and names no bus at all.
TEST(Permissions, EachEntryReportsItsOwnServiceOnTheRigAndNoneWithout) {
  {
    quorix_test::TempDir nowhere;
    quorix_test::ScopedEnv display("DISPLAY", "");
    quorix_test::ScopedEnv session("DBUS_SESSION_BUS_ADDRESS", "");
    quorix_test::ScopedEnv pulse("PULSE_SERVER", "unix:" + (nowhere.path() / "native").string());
    quorix_test::ScopedEnv system("DBUS_SYSTEM_BUS_ADDRESS",
                                  "unix:path=" + (nowhere.path() / "bus").string());
    EXPECT_EQ(check_permissions(*default_permission_desktop()), PermissionStatus{});
  }
  quorix_test::DesktopRig::Options options;
  options.sound = options.x = options.bus = true;
  quorix_test::DesktopRig rig(options);
  quorix_test::ScopedEnv no_system_bus("DBUS_SYSTEM_BUS_ADDRESS",
                                       "unix:path=" + (rig.dir() / "none").string());
  auto status = check_permissions(*default_permission_desktop());
  EXPECT_EQ(status, (PermissionStatus{.microphone = true,
                                      .accessibility = true,
                                      .input_monitoring = true,
                                      .speech_recognition = true,
                                      .location = false,
                                      .automation = true}));
  EXPECT_EQ(quorix_core::serde::to_json_value(status).dump(),
            R"({"microphone":true,"accessibility":true,"input_monitoring":true,"speech_recognition":true,)"
            R"("location":false,"automation":true})");
}

class SettingsPanels : public ::testing::Test {
 protected:
  // A settings panel whose program leaves a marker file behind when it starts.
  fs::path install_panel(const std::string& entry) {
    fs::create_directories(apps_);
    auto marker = dir_.path() / (entry + ".opened");
    std::ofstream(apps_ / entry) << "[Desktop Entry]\nType=Application\nName=Panel\nExec=touch "
                                 << marker.string() << "\n";
    return marker;
  }
  static bool appears(const fs::path& file) {
    return quorix_test::wait_for_file(file, std::chrono::seconds(10));
  }

  quorix_test::TempDir dir_;
  fs::path apps_ = dir_.path() / "share" / "applications";
  quorix_test::ScopedEnv data_home_{"XDG_DATA_HOME", (dir_.path() / "home-share").string()};
  quorix_test::ScopedEnv data_dirs_{"XDG_DATA_DIRS", (dir_.path() / "share").string()};
  quorix_test::ScopedEnv system_bus_{"DBUS_SYSTEM_BUS_ADDRESS",
                                     "unix:path=" + (dir_.path() / "none").string()};
};

TEST_F(SettingsPanels, RequestsOpenTheMatchingPanelWhereTheDesktopHasOne) {
  EXPECT_EQ(settings_panel_entry("accessibility"), "");
  auto desktop = default_permission_desktop();
  request_accessibility(*desktop);  // no panel installed: nothing happens, nothing fails
  auto accessibility = install_panel("gnome-universal-access-panel.desktop");
  auto location = install_panel("gnome-location-panel.desktop");
  EXPECT_EQ(settings_panel_entry("accessibility"), (apps_ / "gnome-universal-access-panel.desktop").string());
  request_accessibility(*desktop);
  EXPECT_TRUE(appears(accessibility));
  // No location service answers here, so the location request sends the user to its panel.
  request_location(*desktop);
  EXPECT_TRUE(appears(location));
  EXPECT_EQ(settings_panel_entry("automation"), "");
}

}  // namespace
}  // namespace quorix_app::plugins::system::permission
