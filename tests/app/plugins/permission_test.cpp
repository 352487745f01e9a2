// What the permission record says on a desktop with and without its services, and the
// requests opening the desktop's settings panels (real desktop entries, started by gio).
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "app/platform/session.hpp"
#include "app/plugins/system/permission.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/desktop_rig.hpp"
#include "tests/support/portal_double.hpp"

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
    EXPECT_EQ(check_permissions(*permission_desktop_for(platform::probe_session())), PermissionStatus{});
  }
  quorix_test::DesktopRig::Options options;
  options.sound = options.x = options.bus = true;
  quorix_test::DesktopRig rig(options);
  quorix_test::ScopedEnv no_system_bus("DBUS_SYSTEM_BUS_ADDRESS",
                                       "unix:path=" + (rig.dir() / "none").string());
  auto status = check_permissions(*permission_desktop_for(platform::probe_session()));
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

// The shortcut and key entries, and the routes the diagnosis names, follow what the session
// offers: the X server's key listener and grabs, or on Wayland the desktop's shortcut portal
// where it is, and the command line that the compositor's key binding runs where it is not.
TEST(Permissions, ShortcutAndKeyEntriesFollowTheSessionAndItsPortal) {
  struct Row {
    const char* name;
    bool wayland;
    std::vector<std::string> portal;  // the double's interfaces; empty: no portal
    bool input_monitoring;
    SessionRoutes routes;
    bool automation;
  };
  // Sway offers its virtual keyboard, which comes before the portal's keyboard.
  const Row rows[] = {
      {"x11", false, {}, true, {"x11", "key_listener", true, "xtest", true}, true},
      {"sway", true, {}, false, {"wayland", "command_line", false, "virtual_keyboard", false}, true},
      {"sway with the shortcut portal",
       true,
       {"gs"},
       true,
       {"wayland", "global_shortcuts_portal", false, "virtual_keyboard", false},
       true},
      {"sway with both portals",
       true,
       {"gs,rd"},
       true,
       {"wayland", "global_shortcuts_portal", false, "virtual_keyboard", false},
       true},
  };
  std::unique_ptr<quorix_test::DesktopRig> rig;
  bool rig_wayland = false;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    if (!rig || rig_wayland != row.wayland) {
      rig.reset();
      quorix_test::DesktopRig::Options options;
      options.bus = true;
      (row.wayland ? options.wayland : options.x) = true;
      rig = std::make_unique<quorix_test::DesktopRig>(options);
      rig_wayland = row.wayland;
    }
    std::unique_ptr<quorix_test::PortalDouble> portal;
    if (!row.portal.empty())
      portal = std::make_unique<quorix_test::PortalDouble>(
          rig->client_env(), rig->dir() / "portal.log",
          quorix_test::PortalDouble::Options{{"--interfaces", row.portal[0]}});
    const auto session = platform::probe_session();
    auto routes = session_routes(session);
    EXPECT_EQ(routes, row.routes) << routes.session << " " << routes.shortcut_source << " "
                                  << routes.paste_keys;
    const auto status = check_permissions(*permission_desktop_for(session));
    EXPECT_EQ(status.input_monitoring, row.input_monitoring);
    EXPECT_EQ(status.automation, row.automation);
  }
  // A compositor without a virtual keyboard (GNOME, KDE): the portal's keyboard posts the keys
  // where the desktop has that portal, and nothing can where it has not.
  platform::Session without_keyboard;
  without_keyboard.kind = platform::SessionKind::Wayland;
  without_keyboard.abilities.global_shortcuts_portal = true;
  without_keyboard.abilities.remote_desktop_portal = true;
  EXPECT_EQ(session_routes(without_keyboard).paste_keys, "remote_desktop_portal");
  without_keyboard.abilities.remote_desktop_portal = false;
  EXPECT_EQ(session_routes(without_keyboard).paste_keys, "none");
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
